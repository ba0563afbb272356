// Frame records: the stored layouts byte for byte, the fill from the parser's record, and records
// made from a real QZAV stream.
#include "Common/PlayCommon.h"
#include "FileSource/FrameRecords.h"
#include "StreamParser/StreamParser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

using namespace Vidrel;

namespace {

typedef std::vector<uint8_t> Bytes;

// The stored layout written out independently of the encoder, field by field at its offset.
struct Golden
{
    // Bytes that no at() call writes stay 0, which makes gaps and reserved areas part of the
    // expectation.
    explicit Golden(size_t n) : b(n, 0) {}
    // Writes the low width bytes of v, lowest first, whatever the machine's own byte order: at(34,
    // 2, 0x0780) puts 0x80 at 34 and 0x07 at 35. Nothing checks the offset, so off + width must
    // stay within the size given to the constructor.
    Golden& at(size_t off, int width, uint64_t v)
    {
        for (int i = 0; i < width; ++i)
            b[off + size_t(i)] = uint8_t(v >> (8 * i));
        return *this;
    }
    Bytes b;
};

// Every field gets its own value so that a field written to another place shows.
SourceFrameInfo sampleInfo(const uint8_t* frame, const char* osd)
{
    SourceFrameInfo s = SourceFrameInfo();
    s.size = 512;
    s.frameType = 1;
    s.frameSubType = 19;
    s.encodeType = 2;
    s.streamType = 8;
    s.frameData = frame;
    // The four bytes differ from each other, so a wrong byte order or a shortened field shows too.
    s.frameLength = 0x01020304;
    // The caller's buffer must hold at least 40 bytes; the tests pass 64. Only the address is
    // kept, so the buffer has to outlive the record.
    s.frameBody = frame + 40;
    s.bodyLength = 0x05060708;
    s.frameSeq = 0x11121314;
    s.refFrameSeq = 0x15161718;
    s.deinterlace = 0x21;
    s.frameRate = 25;
    s.width = 0x0780;
    s.height = 0x0438;
    s.samplesPerSec = 0x22232425;
    s.bitsPerSample = 16;
    s.channels = 2;
    s.year = 2016;
    s.month = 3;
    s.day = 4;
    s.hour = 13;
    s.minute = 59;
    s.second = 58;
    s.millisecond = 999;
    s.timeStamp = 0x31323334;
    s.fogValid = 1;
    s.fogThMode = 0x41;
    s.fogThIntension = 0x42;
    s.fogAirLightMode = 0x43;
    s.fogAirLightIntension = 0x44;
    s.validity = 0x45464748;
    s.svcAllLevels = 0x51;
    s.svcLevelOrder = 0x52;
    s.maTotalChannels = 0x53;
    s.maCurChannel = 0x54;
    s.encryptType = 0x55;
    s.encryptLen = 0x56575859;
    s.customChangeType = 0x61;
    s.customChangeLen = 0x62;
    s.customChangeValue = 0x63;
    s.exactFrameRate = 29.97f;
    s.mSlice = 0x7172;
    s.nSlice = 0x7374;
    s.blockDataOffset = 0x7576;
    s.blockDataLength = 0x7778;
    s.fisheyeGain = 0x81;
    s.fisheyeDenoiseLevel = 0x82;
    s.fisheyeInstallStyle = 0x83;
    s.fisheyeCorrectMode = 0x84;
    s.fisheyeCircleX = 0x8586;
    s.fisheyeCircleY = 0x8788;
    s.fisheyeRadius = 0x898A;
    s.displayWidth = 0x91929394;
    s.displayHeight = 0x95969798;
    // The bytes run down from 255, so an area copied one place off cannot match.
    for (int i = 0; i < 256; ++i)
        s.signData[i] = uint8_t(255 - i);
    s.signDataLen = 0xA1A2A3A4;
    s.signSampleLen = 0xA5A6A7A8;
    s.rotationAngle = 0xB1;
    s.extDataLen = 0xB2;
    s.extDataTag = 0xB3B4;
    for (int i = 0; i < 32; ++i)
        s.extData[i] = uint8_t(0xC0 + i);
    s.audioBitRate = 0xD1D2D3D4;
    s.codecSetup = 0xD5D6D7D8;
    s.bFrameCount = 0xE1;
    s.encryptOffset = 0xE2E3;
    s.keyCheck = 0xE4E5E6E7;
    s.keySalt[0] = 0xE8;
    s.keySalt[1] = 0xE9;
    s.osdLength = 0xEA;
    s.osdData = osd;
    return s;
}

// Repeats the values of sampleInfo() at offsets written by hand, so a change to one needs the same
// change in the other. Fields such as those at 38, 51 and 53 are unaligned, so copying a normally
// aligned struct could not give this layout. Bytes 68 and 79 belong to no listed field and are
// expected to be 0.
Bytes goldenInfo()
{
    float rate = 29.97f;
    uint32_t rateBits;
    // Takes the bit pattern of the float. Passing rate itself to at() would convert it to the
    // integer 29.
    std::memcpy(&rateBits, &rate, 4);
    Golden g(512);
    g.at(0, 4, 512).at(4, 1, 1).at(5, 1, 19).at(6, 1, 2).at(7, 1, 8);
    // 8 and 16: frame and body pointers, stored as 0
    g.at(12, 4, 0x01020304).at(20, 4, 0x05060708).at(24, 4, 0x11121314).at(28, 4, 0x15161718);
    g.at(32, 1, 0x21).at(33, 1, 25).at(34, 2, 0x0780).at(36, 2, 0x0438).at(38, 4, 0x22232425);
    g.at(42, 1, 16).at(43, 1, 2).at(44, 2, 2016).at(46, 1, 3).at(47, 1, 4).at(48, 1, 13).at(49, 1, 59);
    g.at(50, 1, 58).at(51, 2, 999).at(53, 4, 0x31323334);
    g.at(57, 1, 1).at(58, 1, 0x41).at(59, 1, 0x42).at(60, 1, 0x43).at(61, 1, 0x44).at(62, 4, 0x45464748);
    g.at(66, 1, 0x51).at(67, 1, 0x52).at(69, 1, 0x53).at(70, 1, 0x54).at(71, 1, 0x55).at(72, 4, 0x56575859);
    g.at(76, 1, 0x61).at(77, 1, 0x62).at(78, 1, 0x63).at(80, 4, rateBits);
    g.at(84, 2, 0x7172).at(86, 2, 0x7374).at(88, 2, 0x7576).at(90, 2, 0x7778);
    g.at(92, 1, 0x81).at(93, 1, 0x82).at(94, 1, 0x83).at(95, 1, 0x84).at(96, 2, 0x8586).at(98, 2, 0x8788);
    g.at(100, 2, 0x898A).at(102, 4, 0x91929394).at(106, 4, 0x95969798);
    for (int i = 0; i < 256; ++i)
        g.at(110 + size_t(i), 1, uint8_t(255 - i));
    g.at(366, 4, 0xA1A2A3A4).at(370, 4, 0xA5A6A7A8).at(374, 1, 0xB1).at(375, 1, 0xB2).at(376, 2, 0xB3B4);
    for (int i = 0; i < 32; ++i)
        g.at(378 + size_t(i), 1, uint8_t(0xC0 + i));
    g.at(410, 4, 0xD1D2D3D4).at(414, 4, 0xD5D6D7D8).at(418, 1, 0xE1).at(419, 2, 0xE2E3).at(421, 4, 0xE4E5E6E7);
    g.at(425, 1, 0xE8).at(426, 1, 0xE9).at(427, 1, 0xEA);
    // 428: OSD pointer, stored as 0; 432..511 reserved
    return g.b;
}

// Encodes both records and compares the results, so padding and pointer values play no part. It
// sees only what the encoder writes and therefore leans on the byte comparison with goldenInfo().
void expectSameFields(const SourceFrameInfo& a, const SourceFrameInfo& b)
{
    uint8_t ea[512], eb[512];
    encodeSourceFrameInfo(a, ea);
    encodeSourceFrameInfo(b, eb);
    EXPECT_EQ(0, std::memcmp(ea, eb, 512));
}

} // namespace

TEST(FrameRecordLayout, SourceFrameInfoIsStoredByteExactWithoutPointers)
{
    uint8_t frame[64] = {};
    const char osd[] = "osd";
    const SourceFrameInfo s = sampleInfo(frame, osd);
    // Filled with something other than 0, so a reserved byte or pointer slot that the encoder
    // skips is noticed.
    Bytes out(512, 0xEE);
    encodeSourceFrameInfo(s, out.data());
    const Bytes golden = goldenInfo();
    // Going byte by byte makes a failure name the first wrong offset, and the casts print numbers
    // instead of characters.
    for (size_t i = 0; i < 512; ++i)
        ASSERT_EQ(int(out[i]), int(golden[i])) << "byte " << i;

    // Left uninitialised, so the null checks below depend on the decoder writing the pointers
    // itself.
    SourceFrameInfo back;
    ASSERT_TRUE(decodeSourceFrameInfo(out.data(), &back));
    EXPECT_EQ(back.frameData, nullptr);
    EXPECT_EQ(back.frameBody, nullptr);
    EXPECT_EQ(back.osdData, nullptr);
    EXPECT_FLOAT_EQ(back.exactFrameRate, 29.97f);
    expectSameFields(back, s);

    out[0] = 0x1C; // 540: a size field of another build
    out[1] = 0x02;
    // The size is all that was changed, so it alone has to make the decoder refuse the record.
    EXPECT_FALSE(decodeSourceFrameInfo(out.data(), &back));
}

TEST(FrameRecordLayout, PlayFrameRecordIndexHeaderAndKeyFrameEntry)
{
    uint8_t frame[64] = {};
    PlayFrameRecord r = PlayFrameRecord();
    r.fileOffset = 0x0102030405060708ull;
    r.headerLength = 0x11121314;
    r.indexFrameLength = 0x21222324;
    r.recordTime = 0x31323334;
    r.frameNumber = 0x41424344;
    r.msFromStart = 0x51525354;
    r.info = sampleInfo(frame, nullptr);
    // The record's own fields take 8 + 5 * 4 = 28 bytes and the 512 bytes of frame info follow,
    // 540 in all.
    Bytes out(540, 0xEE);
    encodePlayFrameRecord(r, out.data());
    Golden g(28);
    g.at(0, 8, 0x0102030405060708ull).at(8, 4, 0x11121314).at(12, 4, 0x21222324).at(16, 4, 0x31323334);
    g.at(20, 4, 0x41424344).at(24, 4, 0x51525354);
    EXPECT_TRUE(std::equal(g.b.begin(), g.b.end(), out.begin()));
    // This record has no OSD text while the one in the test above has some. The same golden bytes
    // fit both, because the pointer is stored as 0.
    const Bytes info = goldenInfo();
    EXPECT_TRUE(std::equal(info.begin(), info.end(), out.begin() + 28));

    PlayFrameRecord back;
    ASSERT_TRUE(decodePlayFrameRecord(out.data(), &back));
    EXPECT_EQ(back.fileOffset, r.fileOffset);
    EXPECT_EQ(back.headerLength, r.headerLength);
    EXPECT_EQ(back.indexFrameLength, r.indexFrameLength);
    EXPECT_EQ(back.recordTime, r.recordTime);
    EXPECT_EQ(back.frameNumber, r.frameNumber);
    EXPECT_EQ(back.msFromStart, r.msFromStart);
    expectSameFields(back.info, r.info);

    FileIndexHeader h = {0x0102030405060708ull, 1, 0x1112131415161718ull, 0x2122232425262728ull, 0x31323334,
                         0x41424344};
    uint8_t head[40];
    encodeFileIndexHeader(h, head);
    Golden gh(40);
    // The second value is only 1 but occupies the full 8 bytes from 8 to 15.
    gh.at(0, 8, h.fileSize).at(8, 8, 1).at(16, 8, h.modifyTime).at(24, 8, h.createTime).at(32, 4, h.beginTime);
    gh.at(36, 4, h.endTime);
    EXPECT_EQ(Bytes(head, head + 40), gh.b);
    FileIndexHeader h2;
    decodeFileIndexHeader(head, &h2);
    // memcmp looks at padding as well, so this check works only as long as FileIndexHeader has
    // none.
    EXPECT_EQ(0, std::memcmp(&h, &h2, sizeof h));

    // The highest and the lowest bit of the offset are both set, so losing either half of it
    // shows.
    KeyFrameEntry k = {0x8000000000000001ull, 0x11223344, 0x55667788, 0x99AABBCC};
    uint8_t entry[40];
    // With this filling, the zeros expected in the last 20 bytes can come only from the encoder.
    std::memset(entry, 0xEE, sizeof entry);
    encodeKeyFrameEntry(k, entry);
    Golden gk(40);
    gk.at(0, 8, k.fileOffset).at(8, 4, k.frameLength).at(12, 4, k.frameNumber).at(16, 4, k.recordTime);
    EXPECT_EQ(Bytes(entry, entry + 40), gk.b) << "20 reserved bytes of 0";
}

TEST(FrameRecordLayout, RecorderDiskIndexRecordGivesOffsetAndPackedTime)
{
    Golden g(84);
    // From the top: six bits of years since 2000, four of month, five of day, five of hour, six of
    // minute and six of second, 32 in all. The 23 in the year field comes back as 2023.
    const uint32_t packed = (23u << 26) | (11u << 22) | (30u << 17) | (23u << 12) | (59u << 6) | 58u;
    // The word after the offset is all ones, so a decoder that took it for the upper half of the
    // offset would fail the first check.
    g.at(0, 4, 0x12345678).at(4, 4, 0xFFFFFFFF).at(8, 4, packed);
    DiskIndexPoint p;
    decodeDiskIndexRecord(g.b.data(), &p);
    EXPECT_EQ(p.fileOffset, 0x12345678u);
    EXPECT_EQ(p.year, 2023);
    EXPECT_EQ(p.month, 11);
    EXPECT_EQ(p.day, 30);
    EXPECT_EQ(p.hour, 23);
    EXPECT_EQ(p.minute, 59);
    EXPECT_EQ(p.second, 58);
}

TEST(FillFrameInfo, CopiesBoundedAreasAndAppliesTheDefaults)
{
    // This array and ext are larger than their places in the record, 256 and 32 bytes, so the
    // lengths 257 and 33 used further down still describe real memory.
    uint8_t sign[300];
    for (int i = 0; i < 300; ++i)
        sign[i] = uint8_t(i);
    uint8_t ext[40];
    std::memset(ext, 0x3C, sizeof ext);
    const uint8_t priv[4] = {0x01, 0x02, 0x03, 0x04};
    char osd[] = "speed 42";

    SP_FrameInfo p;
    std::memset(&p, 0, sizeof p);
    p.frameType = 2;
    p.encodeType = 22;
    p.samplesPerSec = 8000;
    p.bitsPerSample = 16;
    // With encryption on, this status must not reach validity. The second fill turns encryption
    // off, and the same 4 comes through.
    p.frameStatus = 4;
    p.encryptType = 1;
    p.rateValue = 30000;
    p.rateDenominator = 1001;
    p.width = 1920;
    p.height = 1080;
    p.ratioWidth = 16;
    p.ratioHeight = 9;
    p.signData = sign;
    p.signDataLen = 256;
    p.signSampleLen = 77;
    p.extData = ext;
    p.extDataLen = 32;
    p.extDataTag = 0x1234;
    p.privData = const_cast<uint8_t*>(priv);
    // Two of the four bytes are declared, which gives 0x0201 with the first byte lowest. Reading
    // all four would give 0x04030201.
    p.privDataLen = 2;
    p.extText = osd;
    p.extTextLen = 8;
    p.extValue = int32_t(0xCAFEBABE);
    p.extByte1 = 7;
    p.extByte2 = 9;
    p.refFrameSeq = 1234;

    SourceFrameInfo s;
    // Garbage goes in first, so a checked field that the fill leaves alone shows.
    std::memset(&s, 0xEE, sizeof s);
    fillFrameInfo(&p, &s);
    EXPECT_EQ(s.size, 512u);
    EXPECT_EQ(s.channels, 1) << "audio without channels gets one";
    EXPECT_EQ(s.maTotalChannels, 1);
    EXPECT_EQ(p.channels, 1) << "so does the parser's record";
    EXPECT_EQ(p.maTotalChannels, 1);
    EXPECT_EQ(s.validity, 0u) << "an encrypted frame is valid";
    // 30000 / 1001 is about 29.97003.
    EXPECT_NEAR(s.exactFrameRate, 29.97, 0.001);
    // The display size takes the 16 to 9 ratio as it stands and is not worked out in pixels.
    EXPECT_EQ(s.displayWidth, 16u);
    EXPECT_EQ(s.displayHeight, 9u);
    EXPECT_EQ(s.signDataLen, 256u);
    EXPECT_EQ(s.signSampleLen, 77u);
    EXPECT_EQ(0, std::memcmp(s.signData, sign, 256));
    EXPECT_EQ(s.extDataLen, 32);
    EXPECT_EQ(s.extDataTag, 0x1234);
    EXPECT_EQ(0, std::memcmp(s.extData, ext, 32));
    EXPECT_EQ(s.codecSetup, 0x0201u) << "only the bytes the codec data has";
    EXPECT_EQ(s.keyCheck, 0xCAFEBABEu);
    EXPECT_EQ(s.keySalt[0], 7);
    EXPECT_EQ(s.keySalt[1], 9);
    // This compares addresses: the record points at the parser's text and holds no copy, so it can
    // be read only while that text exists.
    EXPECT_EQ(s.osdData, osd);
    EXPECT_EQ(s.osdLength, 8);
    EXPECT_EQ(s.refFrameSeq, 1234u);

    // Areas too long for their place are not copied, and nothing of an earlier fill remains.
    p.frameType = 1;
    // The first fill wrote 1 into both counts of p, so they must be cleared before the video case
    // can show that it gets no default.
    p.channels = 0;
    p.maTotalChannels = 0;
    p.encryptType = 0;
    p.rateDenominator = 0;
    // A ratio with one side 0 is not used, although ratioWidth is still 16, and the display size
    // falls back to the picture's 1920 by 1080.
    p.ratioHeight = 0;
    // One byte over the limit, as with extDataLen below. The area is dropped whole, not cut, and
    // its sample length or tag becomes 0 with it, though p still holds 77 and 0x1234.
    p.signDataLen = 257;
    p.extDataLen = 33;
    // privDataLen is still 2, so the null pointer alone has to lead to a codecSetup of 0.
    p.privData = nullptr;
    fillFrameInfo(&p, &s);
    EXPECT_EQ(s.channels, 0) << "only audio gets the default";
    EXPECT_EQ(p.channels, 0);
    EXPECT_EQ(s.validity, 4u);
    EXPECT_EQ(s.exactFrameRate, 0.0f);
    EXPECT_EQ(s.displayWidth, 1920u);
    EXPECT_EQ(s.displayHeight, 1080u);
    EXPECT_EQ(s.signDataLen, 0u);
    EXPECT_EQ(s.signSampleLen, 0u);
    EXPECT_EQ(s.signData[0], 0);
    EXPECT_EQ(s.extDataLen, 0);
    EXPECT_EQ(s.extDataTag, 0);
    EXPECT_EQ(s.codecSetup, 0u);
}

namespace {

Bytes readFile(const std::string& path)
{
    // A file that cannot be opened gives an empty result, which the caller has to check for.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST(FillFrameInfo, RecordsOfAParsedQzavStream)
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/vidrel_qzav_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/s.dav";
    const std::string cmd = std::string("python3 ") + QZAVGEN_PATH + " " + file +
                            " --frames 30 --gop 10 --body 700 --audio-every 4 --width 704 --height 576 --rate 25";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const Bytes data = readFile(file);
    ASSERT_FALSE(data.empty());

    const int h = SP_CreateStreamParser(1048576);
    ASSERT_GT(h, 0);
    // Blocks of odd sizes, as a caller pushes them.
    std::vector<SourceFrameInfo> infos;
    std::vector<Bytes> frames;
    size_t pos = 0, step = 1;
    // Takes every frame the parser has ready. The bytes are copied while the frame is at hand, and
    // the checks at the end use these copies, not the pointers that stay behind in infos.
    auto drain = [&] {
        SP_FrameInfo f;
        while (SP_GetNextFrame(h, &f) == 0)
        {
            SourceFrameInfo s;
            fillFrameInfo(&f, &s);
            infos.push_back(s);
            frames.emplace_back(s.frameData, s.frameData + s.frameLength);
        }
    };
    while (pos < data.size())
    {
        const size_t n = std::min(step, data.size() - pos);
        const int rc = SP_InputData(h, data.data() + pos, int(n));
        // Even after this code pos moves on and the block is not sent again, so the parser must
        // have kept its bytes. The comparison with the whole file below would show a loss.
        ASSERT_TRUE(rc == 0 || rc == SP_ERR_FORMAT_UNKNOWN) << rc; // too few bytes yet to tell the format
        drain();
        pos += n;
        // The sizes go 1, 4, 7 and so on. 997 wraps to 3, so blocks stay between 1 and 999 bytes
        // and cut the stream at changing places.
        step = step % 997 + 3;
    }
    SP_Flush(h);
    // Collects what the flush released, which has to happen before the handle is destroyed.
    drain();
    SP_Destroy(h);

    ASSERT_EQ(infos.size(), 39u) << "30 video and 9 audio frames";
    // off adds up the frame lengths. Each frame must equal the file's bytes from where the one
    // before ended, and the sum must reach the file size, so the frames cover the stream in order
    // without gap or overlap.
    size_t off = 0, video = 0, audio = 0;
    for (size_t i = 0; i < infos.size(); ++i)
    {
        const SourceFrameInfo& s = infos[i];
        // Ends the test before a wrong length could form iterators past the end of data.
        ASSERT_LE(off + s.frameLength, data.size());
        EXPECT_TRUE(frames[i] == Bytes(data.begin() + long(off), data.begin() + long(off + s.frameLength))) << i;
        off += s.frameLength;
        EXPECT_EQ(s.size, 512u);
        EXPECT_EQ(s.validity, 0u) << i;
        EXPECT_EQ(s.year, 2016);
        EXPECT_EQ(s.month, 3);
        EXPECT_EQ(s.day, 3);
        EXPECT_EQ(s.hour, 12);
        EXPECT_EQ(s.minute, 30);
        EXPECT_EQ(s.second, 45);
        if (s.frameType == FRAME_TYPE_VIDEO)
        {
            // Video and sound are numbered separately, each from 0, hence the two counters.
            EXPECT_EQ(s.frameSeq, video);
            EXPECT_EQ(isVideoKeyFrame(s), video % 10 == 0) << i;
            EXPECT_EQ(s.width, 704);
            EXPECT_EQ(s.height, 576);
            EXPECT_EQ(s.displayWidth, 704u);
            EXPECT_EQ(s.frameRate, 25);
            // Frames are 40 ms apart, so the last one, number 29, has 29 * 1000 / 25 = 1160.
            EXPECT_EQ(s.timeStamp, video * 1000 / 25);
            ++video;
        }
        else
        {
            EXPECT_EQ(s.frameType, FRAME_TYPE_AUDIO);
            EXPECT_EQ(s.frameSeq, audio);
            EXPECT_EQ(s.channels, 1);
            EXPECT_EQ(s.maTotalChannels, 1);
            EXPECT_EQ(s.bodyLength, 320u);
            ++audio;
        }
    }
    EXPECT_EQ(off, data.size());
    std::string rm = std::string("rm -rf ") + dir;
    EXPECT_EQ(std::system(rm.c_str()), 0);
}
