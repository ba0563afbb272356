// QZAV frames: cutting, checks, items, key-frame fill, decryption; the older format's audio.
#include "StreamParser/QZAVStream.h"
#include "StreamParser/Utils.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace Orvex::StreamParser;
using namespace sptest;

namespace {

const char* kKeyHex = "000102030405060708090a0b0c0d0e0f";
const Bytes kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

Bytes generate(const std::string& name, const std::string& options)
{
    std::string path = tempDir() + "/" + name + ".dav";
    EXPECT_EQ(run("python3 " + generator() + " " + path + " " + options), 0);
    return readFile(path);
}

std::map<int, int> statusCounts(const std::vector<Seen>& frames)
{
    std::map<int, int> m;
    for (const Seen& s : frames)
        ++m[s.info.frameStatus];
    return m;
}

} // namespace

TEST(QzavStream, SameFramesForEveryBlockSize)
{
    Bytes data = generate("blocks", "--frames 12 --body 120 --audio-every 4 --check crc");
    std::vector<Seen> whole = feed(data, data.size(), 8);
    ASSERT_EQ(whole.size(), 15u);
    for (const Seen& s : whole)
        EXPECT_EQ(s.info.frameStatus, 0);
    std::vector<size_t> sizes = {1000, 4095, 4096, 9999};
    for (size_t block = 1; block <= 600; ++block)
        sizes.push_back(block);
    for (size_t block : sizes)
    {
        std::vector<Seen> got = feed(data, block, 8);
        ASSERT_EQ(got.size(), whole.size()) << block;
        for (size_t k = 0; k < got.size(); ++k)
        {
            EXPECT_EQ(got[k].bytes, whole[k].bytes) << block << " frame " << k;
            EXPECT_EQ(got[k].info.frameSeq, whole[k].info.frameSeq);
            EXPECT_EQ(got[k].info.frameStatus, 0);
        }
    }
}

TEST(QzavStream, HeaderFieldsItemsAndKeyFrameFill)
{
    Bytes ext = {0x82, 2, 0, 0, 0x00, 0x05, 0xD0, 0x02,             // 1280 x 720, progressive
                 0x81, 0, 2, 30,                                     // H.264 at 30
                 0x8A, 0, 2, 0, 0x30, 0x75, 0xE9, 0x03,              // rate 30000/1001
                 0x8B, 90, 0, 0,                                     // rotation
                 0xB2, 4, 3, 0,                                      // refers 3 back
                 0xB1, 7, 'h', 'i', '!', 0, 0,                       // text
                 0x77, 1, 2, 3};                                     // unknown item: 4 bytes
    Bytes key = qzavFrame(0xFD, 0, 10, ext, Bytes(64, 9), 0x40C6C7AD, 1234);
    Bytes p = qzavFrame(0xFC, 1, 11, {}, Bytes(32, 8));
    Bytes audioExt = {0x83, 2, 10, 9};
    Bytes audio = qzavFrame(0xF0, 0, 3, audioExt, Bytes(16, 7));
    Bytes data = key;
    data.insert(data.end(), p.begin(), p.end());
    data.insert(data.end(), audio.begin(), audio.end());
    std::vector<Seen> frames = feed(data, data.size(), 8);
    ASSERT_EQ(frames.size(), 3u);
    const SP_FrameInfo& k = frames[0].info;
    EXPECT_EQ(k.frameType, 1);
    EXPECT_EQ(k.frameSubType, 0);
    EXPECT_EQ(k.encodeType, 2);
    EXPECT_EQ(k.mediaFlag, 2);
    EXPECT_EQ(k.width, 1280);
    EXPECT_EQ(k.height, 720);
    EXPECT_EQ(k.deinterlace, 2); // H.264 is marked 2 after the walk
    EXPECT_EQ(k.frameRate, 30);
    EXPECT_EQ(k.rateValue, 30000);
    EXPECT_EQ(k.rateDenominator, 1001);
    EXPECT_EQ(k.rotationAngle, 90);
    EXPECT_EQ(k.refFrameSeq, 7);
    EXPECT_EQ(k.extTextLen, 3);
    EXPECT_EQ(k.timeStamp, 1234);
    EXPECT_EQ(k.frameSeq, 10);
    EXPECT_EQ(k.frameBodyLen, 64);
    EXPECT_EQ(k.frameDataLen, static_cast<int>(key.size()));
    EXPECT_EQ(k.year, 2016);
    EXPECT_EQ(k.month, 3);
    EXPECT_EQ(k.day, 3);
    EXPECT_EQ(k.hour, 12);
    EXPECT_EQ(k.minute, 30);
    EXPECT_EQ(k.second, 45);
    EXPECT_EQ(k.streamType, 8);
    const SP_FrameInfo& pf = frames[1].info;
    EXPECT_EQ(pf.frameSubType, 19);
    EXPECT_EQ(pf.width, 1280);
    EXPECT_EQ(pf.height, 720);
    EXPECT_EQ(pf.frameRate, 30);
    EXPECT_EQ(pf.rotationAngle, 90);
    EXPECT_EQ(pf.rateValue, 30000);
    const SP_FrameInfo& a = frames[2].info;
    EXPECT_EQ(a.frameType, 2);
    EXPECT_EQ(a.encodeType, 22);
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.samplesPerSec, 48000);
    EXPECT_EQ(a.bitsPerSample, 16);
}

TEST(QzavStream, DamagedItemsStayInsideTheFrame)
{
    // Items that claim more than the extension holds, and an out-of-table sample rate.
    const Bytes exts[] = {
        {0xB0, 200, 1, 0, 0, 0, 0, 250},
        {0x9C, 0, 0, 0, 0xFF, 0xFF, 0, 0},
        {0x99, 255, 255, 0, 0, 0, 0, 0},
        {0x83, 1, 14, 200},
        {0xB1, 3},
        {0xB2, 0, 0, 0},
    };
    for (const Bytes& ext : exts)
    {
        Bytes f = qzavFrame(0xF0, 0, 1, ext, Bytes(8, 1));
        std::vector<Seen> frames = feed(f, f.size(), 8);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].info.frameStatus, 0);
        EXPECT_EQ(frames[0].info.frameBodyLen, 8);
    }
}

TEST(QzavStream, InjectedFaultsGiveTheirStatuses)
{
    struct Case
    {
        const char* fault;
        int status;
    } cases[] = {{"badsum", 2}, {"cut", 2}, {"wronglen", 11}, {"badbody", 4}, {"tailword", 2}};
    for (const Case& c : cases)
    {
        Bytes data = generate(std::string("fault-") + c.fault, std::string("--frames 10 --fault ") + c.fault + ":4");
        std::vector<Seen> frames = feed(data, 777, 8);
        std::map<int, int> counts = statusCounts(frames);
        // Every frame is delivered; only the damaged one (and, for a cut frame, nothing else) is marked.
        EXPECT_EQ(counts[c.status], 1) << c.fault;
        EXPECT_EQ(counts[0], 9) << c.fault;
        size_t total = 0;
        for (const Seen& s : frames)
            total += static_cast<size_t>(s.info.frameDataLen);
        // Re-cut frames keep every byte of the stream: nothing is lost or counted twice.
        EXPECT_EQ(total, data.size()) << c.fault;
    }
}

TEST(QzavStream, GapInTheVideoSequenceIsReported)
{
    Bytes data = generate("gap", "--frames 8 --fault gap:3");
    std::vector<Seen> frames = feed(data, data.size(), 8);
    ASSERT_EQ(frames.size(), 9u);
    EXPECT_EQ(frames[3].info.frameStatus, 7);
    EXPECT_EQ(frames[3].info.frameSeq, 3); // the frame before the one that came (4)
    EXPECT_EQ(frames[3].info.frameData, nullptr);
    EXPECT_EQ(frames[4].info.frameSeq, 4);
    // Repeating a number is not a gap.
    Bytes a = qzavFrame(0xFD, 0, 5, {}, Bytes(20, 1));
    Bytes twice = a;
    twice.insert(twice.end(), a.begin(), a.end());
    EXPECT_EQ(feed(twice, twice.size(), 8).size(), 2u);
}

TEST(QzavStream, TailWhereAFrameShouldBeginIsMarked)
{
    Bytes a = qzavFrame(0xFD, 0, 1, {}, Bytes(20, 1));
    Bytes data = {'q', 'z', 'a', 'v'};
    data.insert(data.end(), a.begin(), a.end());
    // One record for the stray tail however the stream is cut: its bytes are not read again.
    for (size_t block : {data.size(), size_t(1), size_t(2), size_t(3)})
    {
        std::vector<Seen> frames = feed(data, block, 8);
        ASSERT_EQ(frames.size(), 2u) << block;
        EXPECT_EQ(frames[0].info.frameStatus, 5);
        EXPECT_EQ(frames[0].info.frameDataLen, 4);
        EXPECT_EQ(frames[1].info.frameStatus, 0);
    }
}

TEST(QzavStream, PictureFrameWithCrcSubHeader)
{
    Bytes jpeg = {0xFF, 0xD8, 1, 2, 3, 4, 0xFF, 0xD9};
    uint32_t crc = crc32Iso(jpeg.data(), jpeg.size());
    Bytes body = {'J', 'P', 'E', 'G'};
    for (int k = 0; k < 4; ++k)
        body.push_back(static_cast<uint8_t>(crc >> (8 * k)));
    body.insert(body.end(), {8, 0, 0, 0});
    body.insert(body.end(), jpeg.begin(), jpeg.end());
    Bytes good = qzavFrame(0xFB, 6, 1, {}, body);
    body[4] ^= 1;
    Bytes bad = qzavFrame(0xF1, 6, 2, {}, body);
    Bytes data = good;
    data.insert(data.end(), bad.begin(), bad.end());
    std::vector<Seen> frames = feed(data, data.size(), 8);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].info.frameStatus, 0);
    EXPECT_EQ(frames[0].info.frameSubType, 5);
    EXPECT_EQ(frames[0].info.frameBodyLen, 8);
    // The record's pointers belong to the fed block; the copy holds the same bytes.
    const auto bodyAt = frames[0].info.frameBody - frames[0].info.frameData;
    ASSERT_GE(bodyAt, 0);
    ASSERT_LT(static_cast<size_t>(bodyAt), frames[0].bytes.size());
    EXPECT_EQ(frames[0].bytes[bodyAt], 0xFF);
    EXPECT_EQ(frames[1].info.frameStatus, 8);
}

TEST(QzavStream, EncryptedFramesAreDecryptedOnlyWithTheKey)
{
    Bytes data = generate("enc", std::string("--frames 6 --body 100 --key ") + kKeyHex + " --manifest " + tempDir() + "/enc.json");
    // The clear bodies: the generator's payload pattern.
    auto clearBody = [](int i) {
        Bytes b;
        for (int k = 0; k < 100 + i % 5; ++k)
            b.push_back(static_cast<uint8_t>((i * 7 + k * 13) & 0xFF));
        return b;
    };
    std::vector<Seen> withKey = feed(data, 97, 8, &kKey);
    std::vector<Seen> without = feed(data, 97, 8);
    ASSERT_EQ(withKey.size(), 6u);
    ASSERT_EQ(without.size(), 6u);
    for (int i = 0; i < 6; ++i)
    {
        const SP_FrameInfo& f = withKey[static_cast<size_t>(i)].info;
        EXPECT_EQ(f.encryptType, 1);
        EXPECT_EQ(f.frameStatus, 0);
        const Bytes& bytes = withKey[static_cast<size_t>(i)].bytes;
        Bytes body(bytes.begin() + (f.frameBody - f.frameData), bytes.begin() + (f.frameBody - f.frameData) + f.frameBodyLen);
        EXPECT_EQ(body, clearBody(i)) << i;
        const Seen& raw = without[static_cast<size_t>(i)];
        Bytes rawBody(raw.bytes.begin() + (raw.info.frameBody - raw.info.frameData),
                      raw.bytes.begin() + (raw.info.frameBody - raw.info.frameData) + raw.info.frameBodyLen);
        EXPECT_NE(rawBody, clearBody(i));
    }
    // The input block itself is never written.
    Bytes copy = data;
    feed(data, data.size(), 8, &kKey);
    EXPECT_EQ(copy, data);
}

TEST(QzavStream, KeysOfWrongLengthOrKindAreRefused)
{
    int h = SP_CreateStreamParserOfType(8, 1048576);
    Bytes key(32, 1);
    for (int len : {0, 1, 8, 15, 17, 20, 33, 64})
        EXPECT_EQ(SP_SetDecryptKey(h, 1, key.data(), len), 6) << len;
    EXPECT_EQ(SP_SetDecryptKey(h, 2, key.data(), 16), 6);
    EXPECT_EQ(SP_SetDecryptKey(h, 1, nullptr, 16), 6);
    for (int len : {16, 24, 32})
        EXPECT_EQ(SP_SetDecryptKey(h, 1, key.data(), len), 0) << len;
    SP_Destroy(h);
}

TEST(QzavStream, DescribeFrameOfABlockInMemory)
{
    CQZAVStream s;
    Bytes twenty(20, 0);
    SP_FrameInfo f{};
    f.frameData = twenty.data();
    f.frameDataLen = 20;
    EXPECT_EQ(s.DescribeFrame(nullptr, &f), 6);
    EXPECT_EQ(s.DescribeFrame(nullptr, nullptr), 6);
    Bytes frame = qzavFrame(0xFD, 2, 1, {0x80, 1, 40, 30}, Bytes(50, 3));
    SP_FrameInfo g{};
    g.frameData = frame.data();
    g.frameDataLen = static_cast<int>(frame.size());
    EXPECT_EQ(s.DescribeFrame(nullptr, &g), 0);
    EXPECT_EQ(g.frameSubType, 20);
    EXPECT_EQ(g.width, 320);
    EXPECT_EQ(g.height, 240);
    EXPECT_EQ(g.deinterlace, 1);
    EXPECT_EQ(g.frameBodyLen, 50);
    // A block shorter than the header says: the body is cut at the block.
    g.frameDataLen = 60;
    EXPECT_EQ(s.DescribeFrame(nullptr, &g), 0);
    EXPECT_EQ(g.frameBodyLen, 60 - 24 - 4);
    EXPECT_TRUE(isQZAVHeader(frame.data()));
    frame[23] ^= 1;
    EXPECT_FALSE(isQZAVHeader(frame.data()));
}

TEST(QzavOldStream, AudioFramesOfBothHeaderKinds)
{
    auto audio = [](int header, int bodyLen, uint8_t rate) {
        Bytes f = {0, 0, 1, 0xF0, 14, rate, static_cast<uint8_t>(bodyLen), 0};
        f.resize(static_cast<size_t>(header), 0);
        for (int k = 0; k < bodyLen; ++k)
            f.push_back(static_cast<uint8_t>(k));
        return f;
    };
    for (int header : {8, 16})
    {
        Bytes data;
        for (int i = 0; i < 4; ++i)
        {
            Bytes a = audio(header, 40, 2);
            data.insert(data.end(), a.begin(), a.end());
        }
        Bytes tail = {0, 0, 1, 0xF0};
        data.insert(data.end(), tail.begin(), tail.end());
        std::vector<Seen> frames = feed(data, data.size(), 194);
        ASSERT_EQ(frames.size(), 4u) << header;
        for (int i = 0; i < 4; ++i)
        {
            const SP_FrameInfo& f = frames[static_cast<size_t>(i)].info;
            EXPECT_EQ(f.frameType, 2);
            EXPECT_EQ(f.streamType, header == 8 ? 4 : 5);
            EXPECT_EQ(f.frameDataLen, 40 + header);
            EXPECT_EQ(f.frameBodyLen, 40);
            EXPECT_EQ(f.samplesPerSec, 8000);
            EXPECT_EQ(f.frameSeq, i + 1);
            EXPECT_EQ(f.frameStatus, 0);
        }
    }
}

TEST(QzavOldStream, TriggerWordChoosesASubFormat)
{
    registerQZOldSubParser(4, [](int) -> IStreamAnalzyer* { return new CQZAVStream; });
    Bytes data = {0, 0, 1, 0xF0, 14, 2, 4, 0, 1, 2, 3, 4};
    Bytes trigger = {0, 0, 1, 0xFA, 0, 0, 0, 0, 0, 0, 1, 0xE0, 0, 0, 0, 0};
    data.insert(data.end(), trigger.begin(), trigger.end());
    Bytes q = qzavFrame(0xFD, 0, 1, {}, Bytes(20, 1));
    data.insert(data.end(), q.begin(), q.end());
    std::vector<Seen> frames = feed(data, data.size(), 194);
    // The audio met before the decision is not delivered; the chosen format takes the stream.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].info.streamType, 8);
    registerQZOldSubParser(4, nullptr);
    int h = SP_CreateStreamParserOfType(194, 1048576);
    EXPECT_EQ(SP_InputData(h, data.data(), static_cast<int>(data.size())), 15); // kind 4 not built in
    SP_Destroy(h);
}
