// A frame that a stream gathers from blocks, packets or PES packets and whose end never comes is
// dropped once it runs past the largest frame the parser takes: a hostile stream cannot exhaust
// memory, and the good frames behind it still come.
#include "FormatHelpers.h"
#include "ProcStatus.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace ftest;

namespace {

const long kLargestFrame = 16 << 20; // the parser's limit

// A sanitizer's allocator holds freed memory back (hundreds of MiB): the peak says nothing there.
constexpr bool kSanitizerBuild = SANITIZER_BUILD;

struct Fed
{
    long riseKiB = -1; // of the peak resident memory over the feed
    long pictures = -1; // after the flood
    long largest = -1; // frame body
};

// In a child process: `head`, then `unit` over and over (`flood` bytes), then `tail`, all in blocks
// of `block` bytes.
Fed feedFlood(int type, const Bytes& head, const Bytes& unit, size_t flood, const Bytes& tail, size_t block)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(pipeFds[0]);
        Bytes piece(block);
        const size_t units = unit.empty() ? 0 : flood / unit.size();
        Testkit::resetPeak();
        const long before = Testkit::statusKiB("VmRSS:");
        const int h = SP_CreateStreamParserOfType(type, 1048576);
        long pictures = 0, largest = 0;
        bool flooded = false;
        auto feed = [&](const uint8_t* p, size_t n) {
            SP_InputData(h, p, static_cast<int>(n));
            SP_FrameInfo f;
            while (SP_GetNextFrame(h, &f) == 0)
            {
                largest = std::max<long>(largest, f.frameBodyLen);
                pictures += flooded && f.frameType == 1;
            }
        };
        auto feedBytes = [&](const Bytes& b) {
            for (size_t at = 0; at < b.size(); at += block)
                feed(b.data() + at, std::min(block, b.size() - at));
        };
        feedBytes(head);
        for (size_t at = 0, total = units * unit.size(); at < total;)
        {
            const size_t n = std::min(block, total - at);
            for (size_t k = 0; k < n; ++k)
                piece[k] = unit[(at + k) % unit.size()];
            feed(piece.data(), n);
            at += n;
        }
        flooded = true;
        feedBytes(tail);
        SP_Destroy(h);
        const long got[3] = {Testkit::statusKiB("VmHWM:") - before, pictures, largest};
        const bool ok = ::write(pipeFds[1], got, sizeof got) == static_cast<ssize_t>(sizeof got);
        ::_exit(ok ? 0 : 1);
    }
    ::close(pipeFds[1]);
    long got[3] = {-1, -1, -1};
    size_t have = 0;
    for (ssize_t n; have < sizeof got && (n = ::read(pipeFds[0], reinterpret_cast<char*>(got) + have, sizeof got - have)) > 0;)
        have += static_cast<size_t>(n);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return {got[0], got[1], got[2]};
}

Bytes makerStream(const std::string& format)
{
    const std::string out = ctest::tempDir() + "/flood-" + format + ".bin";
    EXPECT_EQ(0, ctest::run(std::string("python3 ") + MAKERSTREAMS_PATH + " " + format + " '" + h264Fixture() + "' '" +
                            out + "'"));
    return ctest::readFile(out);
}

// H3c blocks of a picture without the end mark.
Bytes h3cUnit()
{
    Bytes b(24 + 65000, 0x11);
    std::fill(b.begin(), b.begin() + 24, 0);
    b[0] = 0x57, b[1] = 0x13, b[17] = 6, b[18] = 65000 & 0xFF, b[19] = 65000 >> 8;
    return b;
}

// Kaer packets all of one frame id.
Bytes kaerUnit()
{
    const int payload = 60000;
    Bytes b(12 + payload, 0x22);
    std::fill(b.begin(), b.begin() + 16, 0);
    b[0] = 0x34, b[1] = 0x12, b[9] = 'V', b[10] = payload & 0xFF, b[11] = payload >> 8, b[15] = 1;
    return b;
}

// TS packets of the video PID that continue a PES, none starting another (continuity counted).
Bytes tsUnit()
{
    Bytes b;
    for (int cc = 0; cc < 16; ++cc)
    {
        Bytes p(188, 0x33);
        p[0] = 0x47, p[1] = 0x01, p[2] = 0x00, p[3] = static_cast<uint8_t>(0x10 | cc);
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

// RealMedia packets of the video stream (0), each a part of one picture, never its last.
Bytes rmUnit()
{
    const int payload = 60000;
    Bytes b(12 + payload, 0x44);
    std::fill(b.begin(), b.begin() + 12, 0);
    b[2] = (12 + payload) >> 8, b[3] = (12 + payload) & 0xFF;
    // Kind 0 (a part), its number, the picture's length and the part's offset, its sequence.
    const uint8_t part[] = {0x00, 0x01, 0x7F, 0xFF, 0x40, 0x00, 0x00};
    std::copy(part, part + sizeof part, b.begin() + 12);
    return b;
}

// Program stream packs of a video PES each whose payload holds no start code.
Bytes psUnit()
{
    const int payload = 60000;
    Bytes b = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
    const Bytes pes = {0, 0, 1, 0xE0, uint8_t((payload + 3) >> 8), uint8_t((payload + 3) & 0xFF), 0x80, 0, 0};
    b.insert(b.end(), pes.begin(), pes.end());
    b.insert(b.end(), payload, 0x55);
    return b;
}

// PES packets of the video stream and no pack start.
Bytes qzpsUnit()
{
    const int payload = 60000;
    Bytes b = {0, 0, 1, 0xE0, uint8_t((payload + 3) >> 8), uint8_t((payload + 3) & 0xFF), 0x80, 0, 0};
    b.insert(b.end(), payload, 0x66);
    return b;
}

} // namespace

TEST(BoundedJoin, AFrameWhoseEndNeverComesIsDroppedAndTheFramesBehindItPlay)
{
    const std::string tsPath = ctest::tempDir() + "/flood.ts";
    ASSERT_EQ(0, ctest::run("ffmpeg -y -v error -f lavfi -i testsrc=size=176x144:rate=25 -t 1 -c:v libx264 -g 10 "
                            "-bf 0 -f mpegts '" + tsPath + "'"));
    const Bytes ts = ctest::readFile(tsPath);
    // Up to the first packet that starts a PES of the video PID (0x100).
    Bytes tsHead;
    for (size_t at = 0; at + 188 <= ts.size() && tsHead.empty(); at += 188)
        if (ts[at + 1] == 0x41 && ts[at + 2] == 0x00)
            tsHead.assign(ts.begin(), ts.begin() + static_cast<long>(at + 188));
    ASSERT_FALSE(tsHead.empty());
    const Bytes h3c = makerStream("h3c"), kaer = makerStream("kaer"), qzps = makerStream("qzps");
    const std::string psPath = ctest::tempDir() + "/flood.vob";
    ASSERT_EQ(0, ctest::run("ffmpeg -y -v error -f lavfi -i testsrc=size=176x144:rate=25 -t 1 -c:v libx264 -g 10 "
                            "-bf 0 -f vob '" + psPath + "'"));
    Bytes ps = ctest::readFile(psPath);
    // ffmpeg puts H.264 in the PES of stream 0xE2; the stream reads that of 0xE0.
    const uint8_t e2[] = {0, 0, 1, 0xE2};
    for (auto at = ps.begin(); (at = std::search(at, ps.end(), e2, e2 + 4)) != ps.end(); at += 4)
        at[3] = 0xE0;
    const std::string rmPath = ctest::tempDir() + "/flood.rm";
    ASSERT_EQ(0, ctest::run("ffmpeg -y -v error -f lavfi -i testsrc=size=176x144:rate=25 -t 1 -c:v rv20 -g 10 "
                            "-b:v 200k -an -f rm '" + rmPath + "'"));
    const Bytes rm = ctest::readFile(rmPath);
    // The header up to the data chunk's own (18 bytes), then its packets.
    const char data[] = "DATA";
    const auto dataAt = std::search(rm.begin(), rm.end(), data, data + 4);
    ASSERT_TRUE(dataAt != rm.end());
    const Bytes rmHead(rm.begin(), dataAt + 18), rmPackets(dataAt + 18, rm.end());
    struct Case
    {
        const char* name;
        int type;
        Bytes head, unit, tail;
        std::vector<size_t> blocks;
        size_t floodMiB;
        long mostMiB; // of the rise: what is held at the limit, and the blocks
        long lost; // pictures the flood runs into: the one it ends (H3c), those still held (PS)
    } cases[] = {
        {"h3c", 135, {}, h3cUnit(), h3c, {1000, 65536, 1 << 20}, 128, 48, 1},
        {"ts", 12, tsHead, tsUnit(), ts, {1316, 65536, 1 << 20}, 128, 48, 0},
        // Its elementary stream gathered without a picture's end, behind a whole program stream.
        {"ps", 7, ps, psUnit(), ps, {1000, 65536, 1 << 20}, 128, 48, 3},
        // A pack is kept in the input until the next starts, and read again on every input: large
        // blocks only.
        {"qzps", 31, qzps, qzpsUnit(), qzps, {1 << 20}, 128, 64, 0},
        {"rm", 30, rmHead, rmUnit(), rmPackets, {1000, 65536, 1 << 20}, 128, 48, 1},
        // Its stream keeps a frame's packets in the input and joins them again on every input: a
        // few copies of a frame at the limit, and large blocks only.
        {"kaer", 148, {}, kaerUnit(), kaer, {1 << 20}, 256, 160, 0},
    };
    for (const Case& c : cases)
    {
        for (size_t block : c.blocks)
        {
            SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(block));
            const long good = feedFlood(c.type, c.head, c.unit, 0, c.tail, block).pictures;
            ASSERT_GE(good, 5);
            const Fed fed = feedFlood(c.type, c.head, c.unit, c.floodMiB << 20, c.tail, block);
            ASSERT_GE(fed.riseKiB, 0);
            if (!kSanitizerBuild)
            {
                EXPECT_LT(fed.riseKiB, c.mostMiB << 10);
            }
            EXPECT_LE(fed.largest, kLargestFrame);
            EXPECT_EQ(fed.pictures, good - c.lost);
        }
    }
}
