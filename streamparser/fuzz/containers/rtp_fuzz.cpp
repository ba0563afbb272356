// Packets as 2-byte big-endian lengths and bytes; the first byte picks the codecs.
#include "Infra/Log.h"
#include "StreamParser/RTPStream.h"

using namespace Orvex::StreamParser;

namespace {
class Sink : public IFrameCallBack
{
public:
    int OnFrame(SP_FrameInfo* f) override
    {
        if (f->frameData && f->frameDataLen > 0)
            (void)f->frameData[f->frameDataLen - 1];
        return 0;
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const int kVideo[4] = {1, 4, 3, 99};
    CRTPStream s;
    s.SetParam("rtp_payload_type", 96);
    s.SetParam("rtp_encode_type", kVideo[data[0] & 3]);
    s.SetParam("rtp_audio_payload_type", 97);
    s.SetParam("rtp_audio_encode_type", (data[0] & 4) ? 26 : 14);
    s.SetParam("rtp_audio_sample", 44100);
    s.SetParam("rtp_audio_channels", 2);
    s.SetParam("rtp_discard_flag", (data[0] >> 3) & 1);
    CLogicData buf;
    buf.Prepare();
    Sink sink;
    size_t at = 1;
    while (at + 2 <= size)
    {
        size_t n = (size_t(data[at]) << 8) | data[at + 1];
        at += 2;
        if (n > size - at)
            n = size - at;
        buf.SetInput(data + at, static_cast<int>(n));
        s.ParseData(&buf, &sink);
        at += n;
    }
    return 0;
}
