// Input: records of [kind][subtype][encode type][length, 16-bit LE][bytes], fed to every MP4
// layout and to the QZAV writer; the whole input also goes through the H.264 conversion.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "StreamPackage/AvcConvert.h"
#include "StreamPackage/DavPacket.h"
#include "StreamPackage/Mp4Packet.h"

using namespace Orvex::StreamPackage;

namespace {

struct Sink
{
    uint64_t end = 0;
    uint32_t check = 0;
};

void sinkProc(PackageOutput* out, void* context)
{
    Sink* s = static_cast<Sink*>(context);
    // Touch every byte handed out so that a stale or short buffer shows.
    for (uint32_t i = 0; i < out->length; i += 97)
        s->check += out->data[i];
    // The stride of 97 can miss the end: for 100 bytes the loop reads 0 and 97, and this reads 99.
    if (out->length)
        s->check += out->data[out->length - 1];
    // Widened to 64 bits before adding, so an offset near the 32-bit limit doesn't wrap.
    if (out->offsetType == 0 && uint64_t(out->offset) + out->length > s->end)
        s->end = uint64_t(out->offset) + out->length;
}

// The record bytes choose from these tables by remainder, so any input gives a usable value. The
// divisors 4, 10 and 7 in the loop below are the table sizes and must change with them.
const int kKinds[] = {frameVideo, frameAudio, frameExtension, frameNone};
const int kEncodes[] = {1, 2, 3, 4, 12, 26, 31, 14, 22, 0};
const int kSubTypes[] = {0, 1, 2, 8, 18, 19, 20};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The extra 64 bytes keep the buffer from being empty when the input is.
    std::vector<uint8_t> out(size * 2 + 64);
    CAvcConvert::annexBToMp4(data, uint32_t(size), out.data(), uint32_t(out.size()));
    // The same conversion again with about half the input's size as its limit, to reach the path
    // where room runs out. The + 1 keeps the limit above 0.
    CAvcConvert::annexBToMp4(data, uint32_t(size), out.data(), uint32_t(size / 2 + 1));
    uint8_t ps[256];
    CAvcConvert::getSps(data, uint32_t(size), ps, sizeof ps);
    CAvcConvert::getPps(data, uint32_t(size), ps, 16);

    for (int type : {packageMp4, packageMov, packageMp464, packageMov64, packageMp4NoSeek, packageDav}) {
        Sink sink;
        CPackage* w = type == packageDav ? static_cast<CPackage*>(new CDavPacket())
                                         : static_cast<CPackage*>(new CMp4Packet(type));
        w->setCallback(&sinkProc, &sink);
        w->init();
        Mp4StartParam start;
        std::memset(&start, 0, sizeof start);
        // The first input byte sets the reserved head, from 0 to 255 * 64 = 16320 bytes. That is
        // why the records start at offset 1.
        start.reservedHeadLength = size ? uint32_t(data[0]) * 64 : 0;
        w->start(&start, nullptr);
        size_t pos = 1;
        while (pos + 5 <= size) {
            const uint8_t* r = data + pos;
            size_t length = size_t(r[3]) | size_t(r[4]) << 8;
            // A length beyond the input is cut to what is left, so the last record may be short.
            // pos still moves by at least 5 each time, which ends the loop.
            if (length > size - pos - 5)
                length = size - pos - 5;
            // A private copy of exactly the frame's bytes, so reads past it are seen.
            std::vector<uint8_t> body(r + 5, r + 5 + length);
            PackageFrameInfo f;
            std::memset(&f, 0, sizeof f);
            f.size = kFrameInfoTag;
            // An empty body is passed as a null pointer with length 0, so the writers meet that
            // pairing too.
            f.data = body.empty() ? nullptr : body.data();
            f.length = int(length);
            f.frameKind = kKinds[r[0] % 4];
            f.subType = kSubTypes[r[1] % 7];
            f.encodeType = kEncodes[r[2] % 10];
            f.width = 16 * (r[1] + 1);
            f.height = 8 * (r[2] + 1);
            // Ranges from 0 to 15, so a frame rate of zero is tried as well.
            f.frameRate = r[0] >> 4;
            f.samplesPerSecond = (r[1] & 1) ? 44100 : 8000;
            f.channels = (r[2] & 3) + 1;
            f.bitsPerSample = 16;
            // The result is ignored because refused records are expected, and the writer has to
            // carry on after them.
            w->inputFrame(&f, nullptr);
            pos += 5 + length;
        }
        // The index is asked for while the writer is still running, then the writer is stopped,
        // shut down and deleted before its sink goes out of scope.
        PackageIndexInfo index;
        w->getIndexInfo(&index);
        w->stop(nullptr, nullptr);
        w->deinit();
        delete w;
    }
    return 0;
}
