// Ogg Vorbis decoder library over libavcodec: the three header packets set the decoder up, every
// later packet decodes.
#include "audiocodecs/AudioCodecLibs.h"

#include "AvDecoder.h"
#include "Export.h"
#include "FailSwitch.h"

#include <new>
#include <stdexcept>
#include <vector>

namespace {

struct VorbisHandle
{
    // Doubles as the state: fewer than three entries means set-up is still going on, three means
    // the decoder is open.
    std::vector<std::vector<uint8_t>> headers;
    audiocodecs::AvDecoder decoder;
};

// The three headers in the laced form the decoder takes as set-up data.
std::vector<uint8_t> lacedHeaders(const std::vector<std::vector<uint8_t>>& h)
{
    std::vector<uint8_t> out;
    // The layout starts with the packet count less one, then the lengths of the first two packets;
    // the third has no length because it takes the rest.
    out.push_back(2);
    for (int i = 0; i < 2; ++i)
    {
        size_t n = h[size_t(i)].size();
        // A length is written as 255s plus a remainder below 255: 600 becomes 255, 255, 90. An
        // exact 255 becomes 255, 0, as the closing byte marks the end of the length.
        for (; n >= 255; n -= 255)
            out.push_back(255);
        out.push_back(uint8_t(n));
    }
    for (const auto& p : h)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

STANDIN_API int vorbis_dec_init(void** handle)
{
    if (!handle)
        return -1;
    if (audiocodecs::failRequested("oggdec", "open"))
        return -1;
    *handle = new (std::nothrow) VorbisHandle;
    return *handle ? 0 : -1;
}

STANDIN_API int vorbis_dec(void* handle, const unsigned char* data, int length, AUDIO_DEC_OUTPUT* out)
{
    if (!handle || !data || !out || !out->pcm || length <= 0)
        return -1;
    if (audiocodecs::failRequested("oggdec", "throw"))
        throw std::runtime_error("vorbis decode");
    auto* h = static_cast<VorbisHandle*>(handle);
    out->outputLength = 0;
    if (h->headers.size() < 3)
    {
        // Header packets are 1, 3 and 5 followed by "vorbis".
        const int type = 1 + 2 * int(h->headers.size());
        // A packet out of turn is refused without losing the headers already held.
        if (length < 7 || data[0] != type)
            return -1;
        // Copied, because all three are needed together when the last one arrives.
        h->headers.emplace_back(data, data + length);
        if (h->headers.size() == 3)
        {
            const std::vector<uint8_t> extra = lacedHeaders(h->headers);
            // Rate and channels are passed as 0; the set-up data describes the stream.
            if (!h->decoder.open("vorbis", 0, 0, extra.data(), int(extra.size())))
            {
                // Back to the start, so the caller can send the three headers again.
                h->headers.clear();
                return -1;
            }
        }
        // An accepted header succeeds with outputLength 0.
        return 0;
    }
    const int n = h->decoder.decode(data, length, out->pcm, VORBIS_DEC_MAX_OUTPUT);
    if (n < 0)
        return -1;
    out->outputLength = n;
    out->sampleRate = h->decoder.sampleRate();
    out->channels = h->decoder.channels();
    out->bitsPerSample = 16;
    out->blockAlign = out->channels * 2;
    return 0;
}

STANDIN_API int vorbis_dec_deInit(void* handle)
{
    delete static_cast<VorbisHandle*>(handle);
    return 0;
}
