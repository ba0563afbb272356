// Input: records of [kind][subtype][encode type][frame rate][length, 16-bit LE][bytes], fed to
// every stream and container writer of this folder's tests, also into small packets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "StreamPackage/StreamPackage.h"

using namespace Orvex::StreamPackage;

namespace {

struct Sink
{
    uint32_t check = 0;
};

void sinkProc(PackageOutput* out, void* context)
{
    Sink* s = static_cast<Sink*>(context);
    // Touch the bytes handed out so that a stale or short buffer shows.
    for (uint32_t i = 0; i < out->length; i += 61)
        s->check += out->data[i];
    // The last byte is read separately because steps of 61 usually miss it; with an empty output
    // length - 1 would wrap round.
    if (out->length)
        s->check += out->data[out->length - 1];
}

// The loop below picks from these tables with modulo 4, 11 and 7, so a changed table needs its
// divisor changed too.
const int kKinds[] = {frameVideo, frameAudio, frameExtension, frameNone};
const int kEncodes[] = {1, 2, 3, 4, 9, 14, 16, 26, 31, 7, 0};
const int kSubTypes[] = {0, 1, 2, 8, 18, 19, 20};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    for (int type : {packagePs, packageQzps, packageZoviri, packageTs, packageRtp, packageFlvFile, packageFlvStream,
                     packageAvi, packageWav, packageMkv, packageAsfFile, packageAsfStream}) {
        Sink sink;
        std::unique_ptr<CPackage> w(makeWriter(type, nullptr));
        if (!w)
            abort();
        w->setCallback(&sinkProc, &sink);
        w->init();
        int startParam = 1;
        // RTP is the one writer given a start parameter; it refuses to start without one.
        w->start(type == packageRtp ? &startParam : nullptr, nullptr);
        size_t at = 0;
        while (at + 6 <= size) {
            PackageFrameInfo f;
            std::memset(&f, 0, sizeof f);
            f.size = kFrameInfoTag;
            f.frameKind = kKinds[data[at] % 4];
            f.subType = kSubTypes[data[at + 1] % 7];
            f.encodeType = kEncodes[data[at + 2] % 11];
            f.frameRate = data[at + 3] % 31;
            f.width = 320;
            f.height = 240;
            // One input byte sets three fields: 0x80 gives a frame rate of 4, 48000 samples a
            // second and two channels.
            f.samplesPerSecond = data[at + 3] & 1 ? 8000 : 48000;
            f.bitsPerSample = 16;
            f.channels = 1 + (data[at + 3] >> 7);
            f.timeStamp = uint32_t(at * 40);
            const size_t n = size_t(data[at + 4]) | size_t(data[at + 5]) << 8;
            at += 6;
            // A length beyond the input is cut to what is left, so at never passes size and f.data
            // stays inside the input.
            const size_t take = n < size - at ? n : size - at;
            f.data = data + at;
            f.length = int(take);
            at += take;
            w->inputFrame(&f, nullptr);
            // The last byte consumed sets the packet's room, from 1 to 4081 bytes, so the same
            // frame meets packets both too small and large enough.
            Orvex::Memory::CPacket packet(data[at - 1 < size ? at - 1 : 0] * 16 + 1, 0);
            if (packet.valid())
                w->inputFrameToPacket(&f, packet);
        }
        w->stop(&startParam, nullptr);
        w->deinit();
    }
    return 0;
}
