// QZAV frames: byte layout, tags, numbering, times, checksums and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "StreamPackage/DavPacket.h"
#include "TestUtil.h"

using namespace Orvex::StreamPackage;
using PackageTest::MemoryFile;

namespace {

// Encode type 2 is fixed here and comes back as the third byte of the 0x81 tag. subType picks the
// header's type byte: in the tests below 0 gives 0xFD, 1 gives 0xFC and 2 gives 0xFE. timeStamp is
// left alone, so a test that wants its own stamp sets it afterwards.
PackageFrameInfo video(const std::vector<uint8_t>& body, int subType, int width = 1920, int height = 1080, int rate = 25)
{
    PackageFrameInfo f = PackageTest::frameRecord(body, frameVideo);
    f.subType = subType;
    f.encodeType = 2;
    f.width = width;
    f.height = height;
    f.frameRate = rate;
    return f;
}

// bitRate decides which audio tag the writer emits: 0 gives the four-byte 0x83 tag, and the
// non-zero rates tried below give the eight-byte 0x8C tag.
PackageFrameInfo audio(const std::vector<uint8_t>& body, int rate, int channels, int bitRate, int codec = 14)
{
    PackageFrameInfo f = PackageTest::frameRecord(body, frameAudio);
    f.encodeType = codec;
    f.samplesPerSecond = rate;
    f.channels = channels;
    f.bitsPerSample = 8;
    f.bitRate = bitRate;
    return f;
}

// The frames a writer output, cut at their header lengths.
std::vector<std::vector<uint8_t>> framesOf(const MemoryFile& out)
{
    std::vector<std::vector<uint8_t>> frames;
    size_t pos = 0;
    // 24 is the fixed header size, so a shorter tail is not read as a frame.
    while (pos + 24 <= out.bytes.size()) {
        // The length at offset 12 covers header, extension, body and trailer, so adding it to pos
        // lands on the next frame's first byte. The walk therefore relies on that field being
        // right.
        uint32_t n = PackageTest::le32(&out.bytes[pos + 12]);
        frames.emplace_back(out.bytes.begin() + long(pos), out.bytes.begin() + long(pos + n));
        pos += n;
    }
    return frames;
}

// Byte 22 of the header holds the extension's length, and the tags start straight after the 24
// header bytes. One byte for the length is why an extension can't pass 255 bytes.
std::vector<uint8_t> extensionOf(const std::vector<uint8_t>& frame)
{
    return std::vector<uint8_t>(frame.begin() + 24, frame.begin() + 24 + frame[22]);
}

// The writer keeps a pointer to out as its callback context, so a Dav has to stay where it was
// built. out is declared first and thus outlives the writer. start() is not called here, which
// matters for how frames without an absolute time are dated.
struct Dav
{
    MemoryFile out;
    CDavPacket writer;
    Dav() { writer.setCallback(&MemoryFile::proc, &out); }
};

} // namespace

// Builds the whole expected frame by hand. The total of 54 is 24 header bytes, 16 tag bytes, 6
// body bytes and 8 trailer bytes. The frame has both a stamp and an absolute time: the stamp goes
// to bytes 20 and 21 (1000 is 0x03E8), while the date comes from the absolute time.
TEST(DavFrame, KeyFrameIsByteExact)
{
    Dav d;
    const std::vector<uint8_t> body = {0, 0, 0, 1, 0x65, 0x88};
    PackageFrameInfo f = video(body, 0);
    f.timeStamp = 1000;
    f.absoluteTime = 1457008496; // 2016-03-03 12:34:56 (TZ=UTC)
    ASSERT_EQ(d.writer.inputFrame(&f, nullptr), 0);

    // From the top bit down: years since 2000 in 6 bits, month in 4, day in 5, hour in 5, minute
    // in 6 and second in 6, which fills 32 bits exactly.
    const uint32_t packed = (16u << 26) | (3u << 22) | (3u << 17) | (12u << 12) | (34u << 6) | 56u;
    std::vector<uint8_t> want = {'Q', 'Z', 'A', 'V', 0xFD, 0, 1, 0, 1, 0, 0, 0, 54, 0, 0, 0,
                                 uint8_t(packed), uint8_t(packed >> 8), uint8_t(packed >> 16), uint8_t(packed >> 24),
                                 0xE8, 0x03, 16, 0};
    // The last header byte is the low byte of the sum of the 23 bytes before it, so it can only be
    // filled in once the rest of the header is final.
    uint32_t sum = 0;
    for (int i = 0; i < 23; ++i)
        sum += want[size_t(i)];
    want[23] = uint8_t(sum);
    // 0x80 stores the size in units of 8 pixels: 1920 / 8 = 240 and 1080 / 8 = 135. 0x81 carries
    // encode type 2 and rate 25. 0x88 carries the body's checksum of kind 0: the words 0x01000000
    // and 0x00008865 add up to 0x01008865, stored low byte first.
    const uint8_t tags[] = {0x80, 2, 240, 135, 0x81, 0, 2, 25, 0x88, 0x65, 0x88, 0x00, 0x01, 0, 0, 0};
    want.insert(want.end(), tags, tags + sizeof tags);
    want.insert(want.end(), body.begin(), body.end());
    // The trailer repeats the total length, so a frame's start can also be found from its end.
    const uint8_t trailer[] = {'q', 'z', 'a', 'v', 54, 0, 0, 0};
    want.insert(want.end(), trailer, trailer + 8);
    EXPECT_EQ(d.out.bytes, want);
    ASSERT_EQ(d.out.pieces.size(), 1u); // one piece per frame, appended
    EXPECT_EQ(d.writer.bytesOutput(), 54u);
}

// Each refusal has to return 3, output nothing and leave the numbering untouched. One writer
// serves them all, so a number used up by a refusal would show in the accepted frame at the end.
TEST(DavFrame, PFrameBeforeAnyKeyFrameAndBadRecordsAreRefused)
{
    Dav d;
    const std::vector<uint8_t> body = {1, 2, 3, 4};
    // Sub type 1 needs an earlier key frame, and this writer has not had one yet.
    PackageFrameInfo p = video(body, 1);
    EXPECT_EQ(d.writer.inputFrame(&p, nullptr), 3);
    PackageFrameInfo none = video(body, 0);
    none.frameKind = frameNone;
    EXPECT_EQ(d.writer.inputFrame(&none, nullptr), 3);
    PackageFrameInfo empty = video(body, 0);
    empty.length = 0;
    EXPECT_EQ(d.writer.inputFrame(&empty, nullptr), 3);
    // The length is made valid again so that the null pointer is the only reason left to refuse
    // the record.
    empty.length = 4;
    empty.data = nullptr;
    EXPECT_EQ(d.writer.inputFrame(&empty, nullptr), 3);
    EXPECT_EQ(d.writer.inputFrame(nullptr, nullptr), 3);
    EXPECT_TRUE(d.out.bytes.empty());

    // Refusals number nothing: the first accepted frame is still number 1.
    PackageFrameInfo i = video(body, 0);
    ASSERT_EQ(d.writer.inputFrame(&i, nullptr), 0);
    EXPECT_EQ(PackageTest::le32(&d.out.bytes[8]), 1u);
}

TEST(DavFrame, ExtensionTagsByFrame)
{
    // Expected tags are split around the checksum tag because its eight bytes are the same for
    // each case. The loop puts them in between, which also fixes the order of the tags.
    struct Case
    {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so whatever a case needs
        // beyond the body must have static storage.
        PackageFrameInfo (*make)(const std::vector<uint8_t>& body);
        std::vector<uint8_t> tagsBeforeChecksum;
        std::vector<uint8_t> tagsAfterChecksum;
        uint8_t type;
        uint8_t subKind;
    };
    // Static so that the captureless lambda below can use it without capturing. It must be filled
    // before that lambda runs, because the record takes blocks.data().
    static std::vector<PackageBlock> blocks;
    blocks = {{1, 2, 3, 4, 100, 0}, {5, 6, 7, 8, 200, 0}};
    // The compact 0x80 size tag needs both sides to be multiples of 8 whose eighth fits a byte.
    // 2048 / 8 = 256 is too large and 1918 is no multiple of 8, so both cases fall back to 0x82
    // with 16-bit pixel sizes: 1918 is 0x077E, written 7E 07.
    const Case cases[] = {
        {"large picture", [](const std::vector<uint8_t>& b) { return video(b, 0, 2048, 1536); },
         {0x82, 2, 0, 0, 0x00, 0x08, 0x00, 0x06, 0x81, 0, 2, 25}, {}, 0xFD, 0},
        {"odd size", [](const std::vector<uint8_t>& b) { return video(b, 0, 1918, 1080); },
         {0x82, 2, 0, 0, 0x7E, 0x07, 0x38, 0x04, 0x81, 0, 2, 25}, {}, 0xFD, 0},
        {"special I, interlaced", [](const std::vector<uint8_t>& b) {
             // Sub type 18 keeps the key frame type 0xFD but sets the sub kind to 1. The
             // deinterlace value 1 shows up as the second byte of the size tag, where the other
             // cases have 2.
             PackageFrameInfo f = video(b, 18, 704, 576, 30);
             f.deinterlace = 1;
             return f; },
         {0x80, 1, 88, 72, 0x81, 0, 2, 30}, {}, 0xFD, 1},
        {"JPEG", [](const std::vector<uint8_t>& b) {
             PackageFrameInfo f = video(b, 8, 640, 480, 1);
             // The codec number is translated on the way out: encode type 3 is written as 5 in the
             // 0x81 tag.
             f.encodeType = 3;
             return f; },
         {0x80, 2, 80, 60, 0x81, 0, 5, 1}, {}, 0xFB, 0},
        {"audio", [](const std::vector<uint8_t>& b) { return audio(b, 8000, 1, 0, 14); }, {0x83, 1, 14, 2}, {}, 0xF0, 0},
        {"audio with bit rate", [](const std::vector<uint8_t>& b) { return audio(b, 16000, 2, 32000, 22); },
         {0x8C, 8, 2, 22, 4, 2, 0, 0}, {}, 0xF0, 0},
        {"audio at an unknown rate", [](const std::vector<uint8_t>& b) { return audio(b, 96000, 2, 64000, 26); },
         {0x8C, 8, 2, 26, 0, 0, 0, 0}, {}, 0xF0, 0},
        {"extension data", [](const std::vector<uint8_t>& b) {
             // Extension data gets no tags of its own, only the checksum, and its sub type passes
             // straight into the sub kind byte. The audio fields are zero because they play no
             // part.
             PackageFrameInfo f = audio(b, 0, 0, 0);
             f.frameKind = frameExtension;
             f.subType = 6;
             return f; },
         {}, {}, 0xF1, 6},
        {"rotation, company and blocks", [](const std::vector<uint8_t>& b) {
             PackageFrameInfo f = video(b, 0, 320, 240);
             // Only the low byte of the angle is written, so 346 comes out as 90.
             f.rotationAngle = 90 + 256;
             f.companyType = 0x0102;
             f.streamHeaderLength = 0x0304;
             f.blockFlag = 1;
             // The 0x99 tag takes 8 bytes, holding N, M and the picture size (320 is 0x0140),
             // followed by 16 bytes per block. Two blocks make 40 bytes.
             f.blockN = 2;
             f.blockM = 1;
             f.blocks = blocks.data();
             return f; },
         {0x80, 2, 40, 30, 0x81, 0, 2, 25},
         {0x99, 2, 1, 0x40, 0x01, 0xF0, 0x00, 0, 1, 0, 2, 0, 3, 0, 4, 0, 100, 0, 0, 0, 0, 0, 0, 0,
          5, 0, 6, 0, 7, 0, 8, 0, 200, 0, 0, 0, 0, 0, 0, 0, 0x8B, 90, 0, 0, 0x92, 0, 2, 1, 4, 3, 0, 0},
         0xFD, 0},
    };
    const std::vector<uint8_t> body = {'a', 'b', 'c'};
    for (const Case& c : cases) {
        // A new writer for each case keeps numbering and key frame state from leaking into the
        // next one. It also shows that audio and extension data are accepted without a key frame
        // before them.
        Dav d;
        PackageFrameInfo f = c.make(body);
        ASSERT_EQ(d.writer.inputFrame(&f, nullptr), 0) << c.name;
        std::vector<uint8_t> want = c.tagsBeforeChecksum;
        const uint8_t checksum[] = {0x88, 0x61, 0x62, 0x63, 0x00, 0, 0, 0}; // "abc" sums to 0x00636261
        want.insert(want.end(), checksum, checksum + 8);
        want.insert(want.end(), c.tagsAfterChecksum.begin(), c.tagsAfterChecksum.end());
        ASSERT_EQ(framesOf(d.out).size(), 1u) << c.name;
        const std::vector<uint8_t> frame = framesOf(d.out)[0];
        EXPECT_EQ(extensionOf(frame), want) << c.name;
        EXPECT_EQ(frame[4], c.type) << c.name;
        EXPECT_EQ(frame[5], c.subKind) << c.name;
        EXPECT_EQ(PackageTest::le32(&frame[12]), uint32_t(frame.size())) << c.name;
        // The trailer's last four bytes must agree with the length in the header.
        EXPECT_EQ(PackageTest::le32(&frame[frame.size() - 4]), uint32_t(frame.size())) << c.name;
    }
}

// Video and audio count separately: the four video frames get 1 to 4 and the two audio frames 1
// and 2, although they are interleaved.
TEST(DavFrame, NumberingAndTimeStamps)
{
    Dav d;
    const std::vector<uint8_t> body = {9, 9, 9, 9, 9};
    PackageFrameInfo i = video(body, 0);
    PackageFrameInfo p = video(body, 1);
    PackageFrameInfo a = audio(body, 8000, 1, 0);
    PackageFrameInfo a2 = audio(body, 8000, 1, 0);
    a2.timeStamp = 70000;
    PackageFrameInfo v3 = video(body, 2);
    v3.timeStamp = 123456;
    // Sub type 20 is written with type 0x00 but still takes the next video number.
    PackageFrameInfo other = video(body, 20);
    const PackageFrameInfo* seq[] = {&i, &p, &a, &a2, &v3, &other};
    for (const PackageFrameInfo* f : seq)
        ASSERT_EQ(d.writer.inputFrame(f, nullptr), 0);
    const auto frames = framesOf(d.out);
    ASSERT_EQ(frames.size(), 6u);
    struct Want
    {
        uint8_t type;
        uint32_t seq;
        uint16_t stamp;
    };
    // Video stamps derive from the number at rate 25; audio takes its own or the last derived one.
    const Want want[] = {{0xFD, 1, 40}, {0xFC, 2, 80}, {0xF0, 1, 80}, {0xF0, 2, uint16_t(70000 % 65536)},
                         {0xFE, 3, uint16_t(123456 % 65536)}, {0x00, 4, 160}};
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(frames[k][4], want[k].type) << k;
        EXPECT_EQ(PackageTest::le32(&frames[k][8]), want[k].seq) << k;
        EXPECT_EQ(frames[k][20] | frames[k][21] << 8, want[k].stamp) << k;
        uint32_t sum = 0;
        for (int b = 0; b < 23; ++b)
            sum += frames[k][size_t(b)];
        EXPECT_EQ(frames[k][23], uint8_t(sum)) << k;
    }
}

TEST(DavFrame, DatesFollowStartTimeAndStampsWhenNoAbsoluteTimeIsGiven)
{
    const std::vector<uint8_t> body = {1, 2, 3, 4};
    {
        // Never started: the video time stamp in seconds since 1970 dates the frame.
        Dav d;
        PackageFrameInfo f = video(body, 0);
        // One day plus 3723 seconds, which is 1 h 2 min 3 s. The year is not compared, because the
        // field counts from 2000 and 1970 lies before that.
        f.timeStamp = 86400000u + 3723000u; // 1970-01-02 01:02:03
        ASSERT_EQ(d.writer.inputFrame(&f, nullptr), 0);
        const uint32_t packed = PackageTest::le32(&d.out.bytes[16]);
        EXPECT_EQ(packed & 0x3F, 3u);
        EXPECT_EQ((packed >> 6) & 0x3F, 2u);
        EXPECT_EQ((packed >> 12) & 0x1F, 1u);
        EXPECT_EQ((packed >> 17) & 0x1F, 2u);
        EXPECT_EQ((packed >> 22) & 0xF, 1u);
    }
    {
        // Started: frames are dated from the start time.
        Dav d;
        // Read before start() so that it can't be later than the writer's own start time. Only
        // year and day are compared, so a few seconds between the two readings don't matter.
        const time_t before = time(nullptr);
        d.writer.start(nullptr, nullptr);
        PackageFrameInfo f = video(body, 0);
        ASSERT_EQ(d.writer.inputFrame(&f, nullptr), 0);
        const uint32_t packed = PackageTest::le32(&d.out.bytes[16]);
        const time_t t = before + 2 / 25; // sequence 1 at rate 25 adds no whole second
        struct tm lt;
        gmtime_r(&t, &lt);
        EXPECT_EQ((packed >> 26) + 2000, uint32_t(lt.tm_year + 1900));
        EXPECT_EQ((packed >> 17) & 0x1F, uint32_t(lt.tm_mday));
    }
}

// Kind 0 adds little-endian 32-bit words, with a partial last word filled up with zeros. Kind 1
// XORs the bytes, though a single byte gives 0. Kind 2 is CRC-32, whose well-known check value for
// "123456789" is 0xCBF43926. The unknown kind 7 gives 0.
TEST(DavFrame, ChecksumKinds)
{
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(davChecksum(0, abc, 3), 0x00636261u);
    const uint8_t words[] = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2};
    EXPECT_EQ(davChecksum(0, words, 9), 2u); // 1 + 0xFFFFFFFF wraps, then the partial word 2
    EXPECT_EQ(davChecksum(1, abc, 3), uint32_t('a' ^ 'b' ^ 'c'));
    EXPECT_EQ(davChecksum(1, abc, 1), 0u);
    const char* nine = "123456789";
    EXPECT_EQ(davChecksum(2, reinterpret_cast<const uint8_t*>(nine), 9), 0xCBF43926u);
    EXPECT_EQ(davChecksum(7, abc, 3), 0u);
}

// The block tag is dropped whole when it would push the extension past 255 bytes: 8 + 15 * 16 =
// 248, and 16 bytes are already taken. The frame itself is still accepted, and the smaller company
// tag still goes in.
TEST(DavFrame, ExtensionStaysWithinOneByte)
{
    // 15 blocks would need 248 tag bytes beside the picture, codec and checksum tags: left out.
    std::vector<PackageBlock> blocks(15, PackageBlock{1, 1, 2, 2, 0, 0});
    const std::vector<uint8_t> body = {1, 2, 3};
    Dav d;
    PackageFrameInfo f = video(body, 0, 320, 240);
    f.blockFlag = 1;
    f.blockN = 15;
    f.blockM = 1;
    f.blocks = blocks.data();
    f.companyType = 1;
    ASSERT_EQ(d.writer.inputFrame(&f, nullptr), 0);
    const auto frame = framesOf(d.out).at(0);
    EXPECT_EQ(frame[22], 4 + 4 + 8 + 8); // size, codec, checksum, company
    // Offset 16 is just behind the size, codec and checksum tags, so the company tag follows with
    // no gap where the blocks would have been.
    EXPECT_EQ(extensionOf(frame)[16], 0x92);

    // A P frame carries only the checksum, so 14 blocks fit: 8 + 8 + 224 = 240.
    PackageFrameInfo p = video(body, 1);
    p.blockFlag = 1;
    p.blockN = 14;
    p.blockM = 1;
    p.blocks = blocks.data();
    ASSERT_EQ(d.writer.inputFrame(&p, nullptr), 0);
    EXPECT_EQ(framesOf(d.out).at(1)[22], 240);
}

TEST(DavFrame, PacketTakesTheWholeFrameOrNothing)
{
    Orvex::Memory::CPacket small(1000, 0);
    ASSERT_TRUE(small.valid());
    // A body one byte too long for the packet's room.
    const std::vector<uint8_t> body(small.capacity() - 16 - 32 + 1, 0x42);
    Dav d;
    PackageFrameInfo f = video(body, 0);
    EXPECT_EQ(d.writer.inputFrameToPacket(&f, small), 4);
    EXPECT_EQ(small.size(), 1000u); // left as it was
    EXPECT_TRUE(d.out.bytes.empty());

    // Exactly the frame's size is enough. The same bytes must reach both the packet and the
    // callback.
    Orvex::Memory::CPacket fits(body.size() + 16 + 32, 0);
    ASSERT_EQ(d.writer.inputFrameToPacket(&f, fits), 0);
    ASSERT_EQ(fits.size(), body.size() + 48);
    EXPECT_EQ(std::vector<uint8_t>(fits.getBuffer(), fits.getBuffer() + fits.size()), d.out.bytes);
    EXPECT_EQ(PackageTest::le32(fits.getBuffer() + 8), 1u); // the refused try numbered nothing
}
