// The QZAV writer's encryption read back by the stream parser, and the cipher's key rules.
#include "FormatHelpers.h"

#include "StreamPackage/Aes.h"
#include "StreamPackage/DavPacket.h"
#include "StreamParser/SPAes.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ftest;
namespace SPk = Orvex::StreamPackage;

namespace {

// Appends every chunk in the order it arrives and ignores its offset, so it only suits a writer
// that emits its output front to back. MemFile below is the counterpart that honours offsets.
void collectOutput(SPk::PackageOutput* out, void* context)
{
    Bytes* b = static_cast<Bytes*>(context);
    b->insert(b->end(), out->data, out->data + out->length);
}

// 32 bytes, so that every key length a test hands in is there to read; most use the first 16.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Byte k is seed + 7k modulo 256: seed 3 gives 3, 10, 17 and so on. As 7 is odd, no value repeats
// within 256 bytes, so a body cut at a slightly wrong offset does not compare equal.
Bytes body(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t k = 0; k < n; ++k)
        b[k] = static_cast<uint8_t>(seed + k * 7);
    return b;
}

// One video frame packaged with the given region.
Bytes package(const Bytes& data, uint16_t offset, uint32_t length, bool withKey)
{
    // Declared before the writer, which keeps its address as callback context, so that it outlives
    // the writer.
    Bytes out;
    SPk::CDavPacket w;
    w.setCallback(&collectOutput, &out);
    w.init();
    w.start(nullptr, nullptr);
    if (withKey)
    {
        // The key goes in after start and before the first frame, which is to be encrypted with
        // it.
        EXPECT_EQ(0, w.setEncrypt(0, kKey, 16));
    }
    SPk::PackageFrameInfo f;
    std::memset(&f, 0, sizeof f);
    // This field takes the constant tag, not a byte count; the size of the picture goes into
    // length.
    f.size = SPk::kFrameInfoTag;
    f.data = data.data();
    f.length = static_cast<int32_t>(data.size());
    f.frameKind = SPk::frameVideo;
    f.subType = 0;
    f.encodeType = 4;
    f.width = 352;
    f.height = 288;
    f.frameRate = 25;
    f.deinterlace = 2;
    // The region counts from the first byte of the body, not of the packaged frame.
    f.encryptOffset = offset;
    f.encryptLen = length;
    EXPECT_EQ(0, w.inputFrame(&f, nullptr));
    w.stop(nullptr, nullptr);
    return out;
}

// The 0x95 item of a packaged frame, or an empty vector.
Bytes item95(const Bytes& frame)
{
    // Byte 22 gives the length of the items lying between the 24-byte header and the body, so the
    // body starts at 24 + frame[22].
    const size_t ext = frame[22];
    for (size_t at = 24; at + 8 <= 24 + ext;)
    {
        const uint8_t type = frame[at];
        if (type == 0x95)
            return Bytes(frame.begin() + long(at), frame.begin() + long(at) + 8);
        // The walk stays aligned only while these four types take 4 bytes and the others 8. An
        // item of another length written ahead of 0x95 has to be added here.
        at += (type == 0x80 || type == 0x81 || type == 0x83 || type == 0x8B) ? 4 : 8;
    }
    return Bytes();
}

TEST(PackagerEncryption, RegionsItemAndReadBackWithTheKey)
{
    const Bytes data = body(1000, 3);
    struct Case
    {
        uint16_t offset;
        uint32_t length;
        size_t encrypted; // bytes that change
        bool item;
    };
    // Only whole 16-byte blocks change: 100 bytes hold 6 blocks, so 96, and 40 hold 2, so 32. A
    // region of 8 bytes holds none, and one at 990 runs past the 1000-byte body; both leave the
    // frame clear and without an item.
    for (const Case& c : {Case{0, 100, 96, true}, Case{0, 8, 0, false}, Case{990, 100, 0, false}, Case{500, 40, 32, true}})
    {
        SCOPED_TRACE(c.offset);
        const Bytes frame = package(data, c.offset, c.length, true);
        // Has to stop the test on failure, since frame[22] and the slices below index into the
        // vector.
        ASSERT_GT(frame.size(), 24u + 8u + data.size());
        const size_t bodyAt = 24 + frame[22];
        const Bytes written(frame.begin() + long(bodyAt), frame.begin() + long(bodyAt + data.size()));
        const Bytes item = item95(frame);
        ASSERT_EQ(c.item, !item.empty());
        if (c.item)
        {
            EXPECT_EQ(0, item[1]);
            EXPECT_EQ(c.offset, item[2] | (item[3] << 8));
            // The item carries the length asked for, little-endian: 100 in the first case,
            // although 96 bytes change.
            EXPECT_EQ(c.length, uint32_t(item[4] | (item[5] << 8) | (item[6] << 16) | (item[7] << 24)));
            // The parser's own cipher agrees block for block.
            Orvex::StreamParser::CSPAes aes;
            ASSERT_TRUE(aes.SetKey(kKey, 16));
            Bytes expect(c.encrypted);
            // Passes the room in the destination in and comes back with the bytes written.
            int n = static_cast<int>(expect.size());
            ASSERT_TRUE(aes.Encrypt(data.data() + c.offset, static_cast<int>(c.encrypted), expect.data(), &n));
            EXPECT_EQ(expect, Bytes(written.begin() + c.offset, written.begin() + c.offset + long(c.encrypted)));
        }
        // Everything outside the whole blocks stays clear.
        size_t differing = 0;
        for (size_t k = 0; k < data.size(); ++k)
            differing += written[k] != data[k];
        // An upper bound, because an encrypted byte may happen to equal the clear one. Where no
        // block is encrypted it demands an unchanged body.
        EXPECT_LE(differing, c.encrypted);
        EXPECT_EQ(Bytes(data.begin() + long(c.offset + c.encrypted), data.end()),
                  Bytes(written.begin() + long(c.offset + c.encrypted), written.end()));

        // The stream parser hands the frame back clear with the key, as written without it.
        for (bool key : {true, false})
        {
            int h = SP_CreateStreamParserOfType(8, 1 << 20);
            ASSERT_GT(h, 0);
            if (key)
            {
                ASSERT_EQ(0, SP_SetDecryptKey(h, 1, kKey, 16));
            }
            // The second copy puts a frame start right behind the first frame; only the first one
            // is checked.
            Bytes twice = frame;
            twice.insert(twice.end(), frame.begin(), frame.end());
            SP_InputData(h, twice.data(), static_cast<int>(twice.size()));
            SP_Flush(h);
            SP_FrameInfo f;
            ASSERT_EQ(0, SP_GetNextFrame(h, &f));
            ASSERT_EQ(int(data.size()), f.frameBodyLen);
            // Without a key the parser still delivers the frame, with its body as it was written.
            EXPECT_EQ(key ? data : written, Bytes(f.frameBody, f.frameBody + f.frameBodyLen));
            SP_Destroy(h);
        }
    }
}

TEST(PackagerEncryption, KeysAndModes)
{
    SPk::CDavPacket w;
    // Neither init nor start has run: setEncrypt checks mode and key length by itself. A null key
    // of length 0 is accepted.
    EXPECT_EQ(3, w.setEncrypt(1, kKey, 16));
    EXPECT_EQ(6, w.setEncrypt(0, kKey, 20));
    EXPECT_EQ(0, w.setEncrypt(0, nullptr, 0));

    SPk::CAes aes;
    EXPECT_FALSE(aes.hasKey());
    EXPECT_TRUE(aes.setKey(kKey, 16));
    EXPECT_TRUE(aes.setKey(kKey, 16));
    EXPECT_FALSE(aes.setKey(kKey, 15)); // odd: refused, key kept
    EXPECT_TRUE(aes.hasKey());
    EXPECT_FALSE(aes.setKey(kKey, 20)); // even but no AES size: no key left
    EXPECT_FALSE(aes.hasKey());
    uint8_t in[40] = {0}, out[40];
    int n = 40;
    EXPECT_FALSE(aes.encrypt(in, 40, out, &n));
    ASSERT_TRUE(aes.setKey(kKey, 32));
    // Reset before the call because encrypt uses n both as capacity and as result.
    n = 40;
    ASSERT_TRUE(aes.encrypt(in, 40, out, &n));
    // 40 bytes hold two whole blocks; the last 8 are not encrypted, so only 32 are decrypted and
    // compared below.
    EXPECT_EQ(32, n);
    uint8_t back[40];
    int m = 40;
    ASSERT_TRUE(aes.decrypt(out, 32, back, &m));
    EXPECT_EQ(0, std::memcmp(in, back, 32));
    n = 10;
    EXPECT_FALSE(aes.encrypt(in, 40, out, &n)); // destination too small
    EXPECT_FALSE(aes.encrypt(in, 15, out, &n));
}

} // namespace

#include "StreamPackage/Mp4Box.h"
#include "StreamPackage/Mp4Packet.h"

namespace {

// A file in memory for a writer that goes back to overwrite earlier output.
struct MemFile
{
    Bytes bytes;
    int64_t position = 0;
    static void proc(SPk::PackageOutput* out, void* context)
    {
        MemFile* f = static_cast<MemFile*>(context);
        // Type 0 counts from the start, 1 from the current position, any other from the end. With
        // 100 bytes written and the position at 100, offset -20 means byte 80 for both relative
        // kinds.
        const int64_t at = out->offsetType == 0 ? out->offset
                                                : out->offsetType == 1 ? f->position + out->offset
                                                                       : int64_t(f->bytes.size()) + out->offset;
        // Grows only: a write inside the file keeps what follows it, and a gap before a write past
        // the end is filled with zeros.
        if (f->bytes.size() < size_t(at) + out->length)
            f->bytes.resize(size_t(at) + out->length);
        if (out->length)
            std::memcpy(f->bytes.data() + at, out->data, out->length);
        // Also moves for an empty output, which thus acts as a plain seek.
        f->position = at + out->length;
    }
};

TEST(PackagerHevc, Mp4WithHev1DecodesAndCarriesTheSpsFields)
{
    const std::string es = ctest::tempDir() + "/es.hevc";
    // Without B-frames, decoding order is display order, which the rising time stamps below rely
    // on.
    ASSERT_EQ(0, ctest::run("ffmpeg -y -v error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 10 -pix_fmt yuv420p -c:v libx265 "
                            "-x265-params keyint=5:min-keyint=5:bframes=0:log-level=none -f hevc '" + es + "'"));
    const Bytes all = ctest::readFile(es);
    const std::vector<ctest::Probe> packets = ctest::probePackets(es, "-f hevc");
    ASSERT_EQ(10u, packets.size());

    // The configuration box alone, from the first key frame.
    const Bytes first(all.begin() + packets[0].pos, all.begin() + packets[0].pos + packets[0].size);
    SPk::CBox_hvcC hvcc(SPk::mp4VariantMp4);
    SPk::Mp4TrackInfo info;
    std::memset(&info, 0, sizeof info);
    info.data = first.data();
    info.length = static_cast<uint32_t>(first.size());
    hvcc.setTrackInfo(SPk::trackVideo, &info);
    // One array each for VPS, SPS and PPS, all found in the first key frame.
    EXPECT_EQ(3, hvcc.config().arrayCount);
    EXPECT_EQ(1, hvcc.config().profileByte); // Main
    // Asked from ffprobe, so the test does not depend on the level the encoder picks.
    const int level = std::atoi(ctest::output("ffprobe -v error -f hevc -show_entries stream=level -of csv=p=0 '" + es + "'").c_str());
    EXPECT_EQ(level, hvcc.config().level);
    // Reserved bits are set in both bytes: 0xFC | 1 for 4:2:0, and 0xF8 | 0 for a depth of 8 bits,
    // stored less 8.
    EXPECT_EQ(0xFD, hvcc.config().chroma);
    EXPECT_EQ(0xF8, hvcc.config().lumaDepth);

    MemFile out;
    SPk::CMp4Packet w(SPk::packageMp4);
    w.setCallback(&MemFile::proc, &out);
    ASSERT_EQ(0, w.init());
    ASSERT_EQ(0, w.start(nullptr, nullptr));
    for (size_t n = 0; n < packets.size(); ++n)
    {
        SPk::PackageFrameInfo f;
        std::memset(&f, 0, sizeof f);
        f.size = SPk::kFrameInfoTag;
        f.data = all.data() + packets[n].pos;
        f.length = static_cast<int32_t>(packets[n].size);
        f.frameKind = SPk::frameVideo;
        f.subType = packets[n].key ? 0 : 1;
        f.encodeType = 12;
        f.width = 176;
        f.height = 144;
        f.frameRate = 25;
        // Milliseconds: 40 per picture at 25 per second, so the last of the ten has 360.
        f.timeStamp = static_cast<uint32_t>(40 * n);
        ASSERT_EQ(0, w.inputFrame(&f, nullptr));
    }
    w.stop(nullptr, nullptr);
    const std::string mp4 = ctest::tempDir() + "/hevc.mp4";
    // Saved after stop, so that whatever the writer emits on closing is included.
    ctest::writeFile(mp4, out.bytes);
    EXPECT_EQ("hevc", ctest::output("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + mp4 + "'").substr(0, 4));
    EXPECT_EQ(10, ctest::decodedFrames(mp4, "mp4"));
}

TEST(PackagerHevc, SpsReaderRefusesWhatItCannotRead)
{
    SPk::HevcConfig c;
    EXPECT_EQ(-1, SPk::readHevcSps(nullptr, 4, &c));
    const uint8_t pps[] = {0x44, 0x01, 0xC1, 0x72};
    // The NAL type is (0x44 >> 1) & 0x3F = 34, a PPS; 0x42 below gives 33, an SPS.
    EXPECT_EQ(-1, SPk::readHevcSps(pps, 4, &c)); // not an SPS
    const uint8_t cut[] = {0x42, 0x01, 0x01, 0x01, 0x60};
    EXPECT_EQ(-1, SPk::readHevcSps(cut, 5, &c));
    // The cut SPS does hold its profile byte, 0x01, before the data ends, so this shows that a
    // failed read stores nothing of what it got.
    EXPECT_EQ(0, c.profileByte); // defaults kept
    EXPECT_EQ(0xFD, c.chroma);
}

} // namespace
