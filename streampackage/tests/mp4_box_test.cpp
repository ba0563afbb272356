// MP4 box tree and the MP4/MOV/3GP writer at the byte level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "StreamPackage/Mp4Box.h"
#include "StreamPackage/Mp4Packet.h"
#include "TestUtil.h"

using namespace Orvex::StreamPackage;
using PackageTest::be32;
using PackageTest::MemoryFile;
// Builds tiny hand-made H.264, MPEG-4, AAC and motion JPEG frames, feeds them to the writer and
// checks the bytes that come out. The writer hands its output to a callback, and the memory sink
// behind it ends up holding the finished file. Those bytes are read back along two roads: a small
// box parser in this file, which gives exact offsets and table entries, and a python walker run as
// a separate process. Calls go in a fixed order: callback, init, start, frames, stop. Tests that
// want an audio track feed a video key frame first.
typedef std::vector<uint8_t> Bytes;

namespace {

// Bytes 1 to 3 come back in the avcC record. The length 6, like the 4 of kPps, stands as a plain
// number in the size sums below, so a change here must be carried there.
const Bytes kSps = {0x67, 0x4D, 0x40, 0x1E, 0x9A, 0x66};
const Bytes kPps = {0x68, 0xEE, 0x3C, 0x80};

// With the default 40 slice bytes the input is 4 + 6 + 4 + 4 + 3 + 1 + 40 = 62 bytes.
Bytes keyFrame(size_t sliceBytes = 40, uint8_t fill = 0x11)
{
    Bytes f = {0, 0, 0, 1};
    f.insert(f.end(), kSps.begin(), kSps.end());
    f.insert(f.end(), {0, 0, 0, 1});
    f.insert(f.end(), kPps.begin(), kPps.end());
    // This start code has three bytes, the two before it have four. The file holds a four-byte
    // length in place of each, so the 62 input bytes become a sample of 63.
    f.insert(f.end(), {0, 0, 1, 0x65});
    f.insert(f.end(), sliceBytes, fill);
    return f;
}

// The start code is as long as the length that replaces it, so the stored size equals the input: 4
// + 1 + 20 = 25 by default.
Bytes pFrame(size_t sliceBytes = 20, uint8_t fill = 0x22)
{
    Bytes f = {0, 0, 0, 1, 0x41};
    f.insert(f.end(), sliceBytes, fill);
    return f;
}

// In these records subType 0 marks a key frame and 1 a P frame. encodeType 2 goes with H.264 data,
// 1 with MPEG-4, 3 with motion JPEG and 12 with H.265.
PackageFrameInfo videoRecord(const Bytes& data, int subType, int encodeType = 2, int rate = 25)
{
    PackageFrameInfo f = PackageTest::frameRecord(data, frameVideo);
    f.subType = subType;
    f.encodeType = encodeType;
    f.width = 352;
    f.height = 288;
    f.frameRate = rate;
    return f;
}

PackageFrameInfo audioRecord(const Bytes& data, int encodeType = 26, int rate = 44100, int channels = 2)
{
    PackageFrameInfo f = PackageTest::frameRecord(data, frameAudio);
    f.encodeType = encodeType;
    f.samplesPerSecond = rate;
    f.channels = channels;
    f.bitsPerSample = 16;
    return f;
}

// Makes one ADTS frame. The header is 7 bytes, or 9 with the CRC, and the length field counts
// header and payload together, so it must stay below 8192 to fit its 13 bits.
Bytes adts(size_t payload, bool crc)
{
    const size_t header = crc ? 9 : 7;
    const size_t n = header + payload;
    // The length n is spread over three bytes: 2 bits, 8 bits, 3 bits. For a payload of 100
    // without CRC n is 107, which gives 0x80, then 107 >> 3 = 13, then (3 << 5) | 0x1F = 0x7F.
    Bytes f = {0xFF, uint8_t(crc ? 0xF0 : 0xF1), 0x50, uint8_t(0x80 | ((n >> 11) & 3)), uint8_t(n >> 3),
               uint8_t(((n & 7) << 5) | 0x1F), 0xFC};
    if (crc)
        f.insert(f.end(), {0xAB, 0xCD});
    // Counting bytes make a payload that is cut or shifted by even one byte compare unequal.
    for (size_t i = 0; i < payload; ++i)
        f.push_back(uint8_t(i));
    return f;
}

// Positions are absolute in the buffer, not relative to the parent, and size includes the header.
// The box therefore ends at offset + size, and its payload starts 8 or 16 bytes after offset.
struct Box
{
    std::string type;
    size_t offset;
    size_t size;
    size_t payload; // offset of the payload
};

// The child boxes in [begin, end).
std::vector<Box> children(const Bytes& b, size_t begin, size_t end)
{
    std::vector<Box> out;
    for (size_t pos = begin; pos + 8 <= end;) {
        uint64_t size = be32(&b[pos]);
        size_t head = 8;
        // A size field of 1 means that the real size follows the type as a 64-bit number, which
        // makes the header 16 bytes long.
        if (size == 1) {
            size = uint64_t(be32(&b[pos + 8])) << 32 | be32(&b[pos + 12]);
            head = 16;
        }
        // A box smaller than its own header or reaching past the parent ends the scan, and the
        // boxes found so far are returned. Without the first test a size of 0 would keep pos in
        // place for ever.
        if (size < head || pos + size > end)
            break;
        out.push_back({std::string(reinterpret_cast<const char*>(&b[pos + 4]), 4), pos, size_t(size), pos + head});
        pos += size_t(size);
    }
    return out;
}

// Follows a path of box types from the top; nested sample entries are entered past their head.
bool findBox(const Bytes& b, const std::vector<std::string>& path, Box& found, int trackIndex = 0)
{
    // The window [begin, end) shrinks to the matched box at each level. On failure found may
    // already hold an ancestor that did match, so callers have to look at the return value before
    // using it.
    size_t begin = 0, end = b.size();
    for (size_t level = 0; level < path.size(); ++level) {
        bool ok = false;
        int seen = 0;
        for (const Box& c : children(b, begin, end)) {
            if (c.type != path[level])
                continue;
            // Only 'trak' boxes are counted, from 0. For other types the first match is taken.
            if (c.type == "trak" && seen++ != trackIndex)
                continue;
            found = c;
            begin = c.payload;
            end = c.offset + c.size;
            // Version, flags and the entry count take 8 bytes before the first sample entry.
            if (c.type == "stsd")
                begin += 8;
            else if (c.type == "avc1" || c.type == "mp4v")
                begin += 78;
            else if (c.type == "mp4a")
                begin += be32(&b[c.payload + 8]) >> 16 == 1 ? 44 : 28;
            ok = true;
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

const std::vector<std::string> kStbl = {"moov", "trak", "mdia", "minf", "stbl"};

std::vector<std::string> stblPath(const char* leaf)
{
    std::vector<std::string> p = kStbl;
    p.push_back(leaf);
    return p;
}

// Reads a table whose entries are single 32-bit words, so it suits stss, stsz and stco but not
// co64. skip is the distance from the payload to the entry count: 4 after version and flags, 8 for
// stsz, which has a common sample size in between. A missing box gives an empty result, the same
// as a table without entries.
std::vector<uint32_t> table(const Bytes& b, const char* leaf, int track = 0, size_t skip = 4)
{
    Box box;
    std::vector<uint32_t> out;
    if (!findBox(b, stblPath(leaf), box, track))
        return out;
    const uint32_t n = be32(&b[box.payload + skip]);
    for (uint32_t i = 0; i < n; ++i)
        out.push_back(be32(&b[box.payload + skip + 4 + 4 * i]));
    return out;
}

// Joins a writer to its memory sink. The sink is declared first and so destroyed last, which keeps
// the callback's context valid for the writer's whole life. A failed ASSERT in the helpers leaves
// only the helper; the test body goes on.
struct Writer
{
    MemoryFile out;
    CMp4Packet w;
    explicit Writer(int type = packageMp4) : w(type)
    {
        w.setCallback(&MemoryFile::proc, &out);
        w.init();
    }
    // The reserve reaches the writer only when withParam is true; otherwise a null record is
    // passed and the number is ignored.
    void start(uint32_t reserve = 0, bool withParam = false)
    {
        Mp4StartParam p;
        std::memset(&p, 0, sizeof p);
        p.size = 384;
        p.reservedHeadLength = reserve;
        ASSERT_EQ(w.start(withParam ? &p : nullptr, nullptr), 0);
    }
    void feed(const PackageFrameInfo& f) { ASSERT_EQ(w.inputFrame(&f, nullptr), 0); }
    void finish() { ASSERT_EQ(w.stop(nullptr, nullptr), 0); }
};

// Runs the python walker on the bytes in a temporary directory of its own. Status 0 means that no
// fault was found, 1 that the output names one; with --lines the output can be picked apart by
// linesOf.
PackageTest::CommandResult walk(const Bytes& file)
{
    const std::string dir = PackageTest::makeTempDir();
    PackageTest::writeFile(dir + "/f.mp4", file);
    auto r = PackageTest::run("python3 " + PackageTest::checkerDir() + "/mp4walk.py --lines " + dir + "/f.mp4");
    PackageTest::removeTree(dir);
    return r;
}

std::vector<std::string> topTypes(const Bytes& b)
{
    std::vector<std::string> t;
    for (const Box& c : children(b, 0, b.size()))
        t.push_back(c.type);
    return t;
}

} // namespace

TEST(Mp4Boxes, EntrySizesAndDescriptors)
{
    CBox_qzav q(mp4VariantMp4);
    EXPECT_EQ(q.getBoxSize(), 8u + 77);
    Bytes buf(200);
    EXPECT_EQ(q.write(buf.data()), 85u);
    // The buffer starts zeroed, so 0xFF in the last of the 77 payload bytes shows that the entry
    // was written to its end.
    EXPECT_EQ(buf[8 + 76], 0xFF);

    CBox_esds e(mp4VariantMp4);
    Mp4TrackInfo info;
    std::memset(&info, 0, sizeof info);
    info.encodeType = 26;
    info.sampleRate = 44100;
    info.channels = 2;
    e.setTrackInfo(trackAudio, &info);
    EXPECT_EQ(e.getPayloadSize(), 43u);
    ASSERT_EQ(e.write(buf.data()), 51u);
    // Each descriptor's length counts the bytes after it. The first length is at index 8 of the 43
    // payload bytes, which leaves 43 - 9 = 34.
    const Bytes want = {0, 0, 0, 0, 0x03, 0x80, 0x80, 0x80, 34, 0, 2, 0x10, 0x04, 0x80, 0x80, 0x80, 20, 0x40, 0x15,
                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x80, 0x80, 0x80, 2, 0x12, 0x10, 0x06, 0x80, 0x80,
                        0x80, 1, 0x02};
    EXPECT_EQ(Bytes(buf.begin() + 8, buf.begin() + 51), want);

    uint8_t asc[2];
    struct Rate
    {
        int rate, channels;
        uint8_t a, b;
    };
    // The two bytes pack 5 bits of object type, 4 bits of rate index and 4 bits of channel count.
    // For 44100 Hz stereo that is 00010 0100 0010 and three zero bits, or 0x12 0x10.
    for (const Rate& r : {Rate{44100, 2, 0x12, 0x10}, Rate{48000, 2, 0x11, 0x90}, Rate{8000, 1, 0x15, 0x88},
                          Rate{96000, 6, 0x10, 0x30}}) {
        ASSERT_TRUE(aacAudioSpecificConfig(r.rate, r.channels, asc)) << r.rate;
        EXPECT_EQ(asc[0], r.a) << r.rate;
        EXPECT_EQ(asc[1], r.b) << r.rate;
    }
    // 44000 Hz has no index in the standard rate table, and the function refuses it rather than
    // taking the nearest rate.
    EXPECT_FALSE(aacAudioSpecificConfig(44000, 2, asc));

    // An empty 'free' is its header alone; the 'mdat' of the 64-bit variants writes 16 bytes.
    CBox_free f(mp4VariantMp4);
    f.setPayload(5);
    f.setPayload(0);
    EXPECT_EQ(f.getBoxSize(), 8u);
    CBox_mdat m(mp4VariantMp464);
    // The 100 data bytes only raise the recorded size: write puts out the 16-byte header, with 1
    // in the short size field and 16 + 100 = 116 in the long one.
    m.addData(100);
    EXPECT_EQ(m.write(buf.data()), 16u);
    EXPECT_EQ(be32(&buf[0]), 1u);
    EXPECT_EQ(be32(&buf[12]), 116u);
}

TEST(Mp4Writer, StreamStartingWithPFramesBeginsAtTheFirstKeyFrame)
{
    Writer w;
    w.start();
    const Bytes p = pFrame(), k = keyFrame();
    w.feed(videoRecord(p, 1));
    w.feed(videoRecord(p, 1));
    w.feed(videoRecord(k, 0));
    w.feed(videoRecord(p, 1));
    w.finish();
    const Bytes& b = w.out.bytes;
    // Sample numbers start at 1 and count stored samples only, so the key frame is number 1
    // although two P frames were fed before it.
    EXPECT_EQ(table(b, "stss"), std::vector<uint32_t>({1}));
    const auto sizes = table(b, "stsz", 0, 8);
    // Three length fields of 4 bytes, the parameter sets of 6 and 4 bytes, and the slice of 1 + 40
    // bytes make 63.
    const uint32_t keySize = 4 + 6 + 4 + 4 + 4 + 41;
    ASSERT_EQ(sizes, std::vector<uint32_t>({keySize, 4 + 21}));
    const auto offsets = table(b, "stco");
    ASSERT_EQ(offsets.size(), 2u);
    // The key frame is three length-prefixed units at its chunk offset.
    const size_t o = offsets[0];
    EXPECT_EQ(be32(&b[o]), 6u);
    EXPECT_EQ(Bytes(b.begin() + long(o) + 4, b.begin() + long(o) + 10), kSps);
    // The second unit starts after the first one's length and body, 4 + 6 = 10. The third starts
    // at 10 + 4 + 4 = 18, so its first body byte is at 22.
    EXPECT_EQ(be32(&b[o + 10]), 4u);
    EXPECT_EQ(be32(&b[o + 18]), 41u);
    EXPECT_EQ(b[o + 22], 0x65);
    Box avcC;
    ASSERT_TRUE(findBox(b, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "avc1", "avcC"}, avcC));
    // Bytes 1 to 3 repeat the same bytes of kSps. Each parameter set follows its 16-bit length, 6
    // and 4, and is stored without a start code.
    const Bytes want = {1, 0x4D, 0x40, 0x1E, 0xFF, 0xE1, 0, 6, 0x67, 0x4D, 0x40, 0x1E, 0x9A, 0x66, 1, 0, 4, 0x68, 0xEE, 0x3C, 0x80};
    EXPECT_EQ(Bytes(b.begin() + long(avcC.payload), b.begin() + long(avcC.offset + avcC.size)), want);
    const auto r = walk(b);
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Mp4Writer, VideoOnlyTimingAt25FramesPerSecond)
{
    Writer w;
    w.start();
    const Bytes k = keyFrame(), p = pFrame();
    for (int i = 0; i < 10; ++i)
        w.feed(videoRecord(i % 5 == 0 ? k : p, i % 5 == 0 ? 0 : 1));
    w.finish();
    const auto r = walk(w.out.bytes);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto mvhd = PackageTest::linesOf(r.out, "mvhd");
    ASSERT_EQ(mvhd.size(), 1u);
    EXPECT_EQ(mvhd[0][1], "90000");
    // One frame lasts 90000 / 25 = 3600 ticks, and ten frames make 36000.
    EXPECT_EQ(mvhd[0][2], "36000");
    EXPECT_EQ(mvhd[0][3], "2"); // next track id
    const auto tracks = PackageTest::linesOf(r.out, "track");
    ASSERT_EQ(tracks.size(), 1u);
    // id handler entry timescale samples mdhd tkhd keyframes bytes offsets delta
    EXPECT_EQ(tracks[0], std::vector<std::string>({"track", "1", "vide", "avc1", "90000", "10", "36000", "36000", "2",
                                                   tracks[0][9], "stco", "3600"}));
    EXPECT_EQ(topTypes(w.out.bytes), std::vector<std::string>({"ftyp", "free", "mdat", "moov"}));
    Box hdlr;
    ASSERT_TRUE(findBox(w.out.bytes, {"moov", "trak", "mdia", "hdlr"}, hdlr));
    // The handler name follows 4 bytes of version and flags, 4 reserved, 4 of handler type and 12
    // reserved. The string is read up to its zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&w.out.bytes[hdlr.payload + 24])), "VideoHandler");
}

TEST(Mp4Writer, AudioBeforeVideoIsDroppedAndAudioOnlyLeavesAnEmptyMovie)
{
    Writer w;
    w.start();
    const Bytes a = adts(100, false);
    for (int i = 0; i < 5; ++i)
        w.feed(audioRecord(a));
    w.finish();
    const Bytes& b = w.out.bytes;
    const auto top = children(b, 0, b.size());
    ASSERT_EQ(topTypes(b), std::vector<std::string>({"ftyp", "free", "mdat", "moov"}));
    // An 'mdat' of 8 bytes is a bare header: none of the five audio frames was stored.
    EXPECT_EQ(top[2].size, 8u);
    EXPECT_EQ(top[3].size, 8u + 108);
    EXPECT_EQ(children(b, top[3].payload, b.size()).size(), 1u); // only 'mvhd'
    // The sum is 'ftyp' 32, 'free' 8, 'mdat' 8 and 'moov' 116, of which 108 belong to 'mvhd'.
    EXPECT_EQ(w.w.writePosition(), 32u + 8 + 8 + 116);
}

TEST(Mp4Writer, AacTrackStripsAdtsHeadersWithoutCrc)
{
    Writer w;
    w.start();
    const Bytes k = keyFrame();
    // The round brackets make mp2 300 bytes of 0x55; braces would give a vector of two elements.
    const Bytes plain = adts(100, false), withCrc = adts(50, true), mp2(300, 0x55);
    w.feed(videoRecord(k, 0));
    w.feed(audioRecord(plain));
    w.feed(audioRecord(withCrc));
    w.feed(audioRecord(mp2, 31)); // another encode type after the first: dropped
    w.feed(audioRecord(mp2, 14)); // G.711 is no MP4 audio here
    w.finish();
    const Bytes& b = w.out.bytes;
    // The first frame loses its 7-byte header and leaves 100 bytes. The one with CRC is stored
    // whole, 9 + 50 = 59.
    EXPECT_EQ(table(b, "stsz", 1, 8), std::vector<uint32_t>({100, 59}));
    const auto offsets = table(b, "stco", 1);
    ASSERT_EQ(offsets.size(), 2u);
    EXPECT_EQ(Bytes(b.begin() + offsets[0], b.begin() + offsets[0] + 100), Bytes(plain.begin() + 7, plain.end()));
    EXPECT_EQ(Bytes(b.begin() + offsets[1], b.begin() + offsets[1] + 59), withCrc);
    const auto r = walk(b);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto tracks = PackageTest::linesOf(r.out, "track");
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[1][2], "soun");
    EXPECT_EQ(tracks[1][4], "44100");
    // Each AAC frame stands for 1024 samples, so two frames last 2048 ticks at a timescale of
    // 44100.
    EXPECT_EQ(tracks[1][6], "2048");
    EXPECT_EQ(tracks[1][11], "1024");
    bool esds = false;
    for (const auto& c : PackageTest::linesOf(r.out, "config"))
        if (c[1] == "2" && c[2] == "esds")
            esds = c.size() > 3 && c[3] == "1210";
    EXPECT_TRUE(esds) << r.out;
    EXPECT_EQ(PackageTest::linesOf(r.out, "mvhd")[0][3], "3");
}

TEST(Mp4Writer, Mpeg4KeyFrameConfigurationMovesIntoTheDescriptor)
{
    Writer w;
    w.start();
    Bytes vol = {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x00, 0, 0, 1, 0x20, 0x08, 0xC8};
    Bytes vop = {0, 0, 1, 0xB6, 0x10, 0x20, 0x30};
    Bytes frame(vol.size() + vop.size());
    // The inner copy runs first and returns the position behind the headers, where the outer copy
    // puts the picture.
    std::copy(vop.begin(), vop.end(), std::copy(vol.begin(), vol.end(), frame.begin()));
    w.feed(videoRecord(frame, 0, 1));
    w.feed(videoRecord(vop, 1, 1));
    w.finish();
    const Bytes& b = w.out.bytes;
    const auto offsets = table(b, "stco");
    ASSERT_EQ(offsets.size(), 2u);
    // Both samples are 7 bytes: the 20 header bytes of the first frame are gone from the media
    // data and turn up in the descriptor below.
    EXPECT_EQ(table(b, "stsz", 0, 8), std::vector<uint32_t>({uint32_t(vop.size()), uint32_t(vop.size())}));
    EXPECT_EQ(Bytes(b.begin() + offsets[0], b.begin() + offsets[0] + long(vop.size())), vop);
    const auto r = walk(b);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string hex;
    for (uint8_t c : vol) {
        char t[3];
        snprintf(t, sizeof t, "%02x", c);
        hex += t;
    }
    EXPECT_NE(r.out.find("config 1 esds " + hex), std::string::npos) << r.out;
}

TEST(Mp4Writer, ReservedHeadTakesTheMovieBoxWhenItFits)
{
    // The stream is the same on each call, so the results differ only through the reserve.
    auto make = [](uint32_t reserve, bool withParam) {
        Writer w;
        w.start(reserve, withParam);
        const Bytes k = keyFrame(), a = adts(64, false);
        w.feed(videoRecord(k, 0));
        w.feed(audioRecord(a));
        w.feed(videoRecord(k, 0));
        w.finish();
        return w.out.bytes;
    };
    const Bytes plain = make(0, false);
    const auto top = children(plain, 0, plain.size());
    ASSERT_EQ(top.size(), 4u);
    // The run without a reserve shows how large the movie box gets. The three runs below place
    // their reserve exactly at, above and just below that size.
    const uint32_t moovSize = uint32_t(top[3].size);

    const Bytes exact = make(moovSize, true);
    ASSERT_EQ(topTypes(exact), std::vector<std::string>({"ftyp", "free", "moov", "mdat"}));
    EXPECT_EQ(children(exact, 0, exact.size())[1].size, 8u);
    EXPECT_EQ(exact.size(), plain.size()); // the movie box moved into the reserve
    auto r = walk(exact);
    EXPECT_EQ(r.status, 0) << r.out;

    const Bytes roomy = make(moovSize + 100, true);
    ASSERT_EQ(topTypes(roomy), std::vector<std::string>({"ftyp", "free", "moov", "mdat"}));
    // The 100 bytes left over go to the 'free' box in front, 8 + 100 = 108, so 'moov' still ends
    // where 'mdat' begins.
    EXPECT_EQ(children(roomy, 0, roomy.size())[1].size, 108u);

    const Bytes tight = make(moovSize - 1, true);
    const auto t = children(tight, 0, tight.size());
    ASSERT_EQ(topTypes(tight), std::vector<std::string>({"ftyp", "free", "mdat", "moov"}));
    // One byte too few leaves the whole reserve inside 'free', and the movie box goes to the end
    // of the file.
    EXPECT_EQ(t[1].size, moovSize - 1 + 8);
    r = walk(tight);
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Mp4Writer, NoSeekVariantWrapsEverySample)
{
    Writer w(packageMp4NoSeek);
    w.start();
    const Bytes k = keyFrame(), p = pFrame(), a = adts(80, false);
    w.feed(videoRecord(k, 0));
    w.feed(audioRecord(a));
    w.feed(videoRecord(p, 1));
    // Counting the pieces shows that stop appends one and does not go back to fill in an 'mdat'
    // size, as a sink that cannot seek requires.
    const size_t piecesBeforeStop = w.out.pieces.size();
    w.finish();
    EXPECT_EQ(w.out.pieces.size(), piecesBeforeStop + 1); // only the movie box
    const Bytes& b = w.out.bytes;
    ASSERT_EQ(topTypes(b), std::vector<std::string>({"ftyp", "free", "mdat", "mdat", "mdat", "moov"}));
    const auto top = children(b, 0, b.size());
    const auto video = table(b, "stco", 0), audio = table(b, "stco", 1);
    ASSERT_EQ(video.size(), 2u);
    ASSERT_EQ(audio.size(), 1u);
    // Each chunk offset points past the 8-byte header of the sample's own 'mdat'.
    EXPECT_EQ(video[0], top[2].offset + 8);
    EXPECT_EQ(audio[0], top[3].offset + 8);
    EXPECT_EQ(video[1], top[4].offset + 8);
    EXPECT_EQ(top[3].size, 88u);
    const auto r = walk(b);
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Mp4Writer, SixtyFourBitVariantsCarryLargeSizesAndOffsets)
{
    for (int type : {packageMp464, packageMov64}) {
        Writer w(type);
        w.start();
        // At this point the file holds 'ftyp', an empty 'free' of 8 bytes and a 16-byte 'mdat'
        // header: 44 bytes for mov64 and 56 for MP464.
        EXPECT_EQ(w.out.bytes.size(), size_t(type == packageMov64 ? 20 : 32) + 8 + 16);
        const size_t head = w.out.bytes.size() - 16;
        EXPECT_EQ(be32(&w.out.bytes[head]), 1u);
        EXPECT_EQ(be32(&w.out.bytes[head + 12]), 16u);
        const Bytes k = keyFrame(), a = adts(30, false);
        w.feed(videoRecord(k, 0));
        w.feed(audioRecord(a));
        w.finish();
        const Bytes& b = w.out.bytes;
        const uint32_t samples = uint32_t(k.size() + 1 + 30); // the 3-byte start code grows to a 4-byte length
        // Stop has filled in the size at the same place: 16 + 62 + 1 + 30 = 109.
        EXPECT_EQ(be32(&b[head + 12]), 16u + samples);
        Box co64;
        EXPECT_TRUE(findBox(b, stblPath("co64"), co64));
        const auto r = walk(b);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(PackageTest::linesOf(r.out, "track")[0][10], "co64");
    }
}

TEST(Mp4Writer, MovLayoutCarriesQuickTimeBrandAndWaveAtom)
{
    Writer w(packageMov);
    w.start();
    const Bytes k = keyFrame(), a = adts(30, false);
    w.feed(videoRecord(k, 0));
    w.feed(audioRecord(a));
    w.finish();
    const Bytes& b = w.out.bytes;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[8]), 4), "qt  ");
    Box wave;
    // findBox reaches 'wave' only if it skips the right number of fixed bytes, so this also checks
    // the entry's version field against its layout.
    ASSERT_TRUE(findBox(b, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "mp4a", "wave"}, wave, 1));
    const auto inner = children(b, wave.payload, wave.offset + wave.size);
    ASSERT_EQ(inner.size(), 3u);
    EXPECT_EQ(inner[0].type, "frma");
    EXPECT_EQ(inner[1].type, "mp4a");
    EXPECT_EQ(inner[1].size, 12u);
    EXPECT_EQ(inner[2].type, "esds");
    const auto r = walk(b);
    EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Mp4Writer, FramesLargerThanTheWorkBufferAreWrittenWhole)
{
    for (int type : {packageMp4, packageMp4NoSeek}) {
        Writer w(type);
        w.start();
        const Bytes big = keyFrame(4 * 1024 * 1024, 0x5A);
        w.feed(videoRecord(big, 0));
        w.feed(videoRecord(pFrame(), 1));
        w.finish();
        const auto sizes = table(w.out.bytes, "stsz", 0, 8);
        ASSERT_EQ(sizes.size(), 2u);
        EXPECT_EQ(sizes[0], 4u + 6 + 4 + 4 + 4 + 1 + 4 * 1024 * 1024);
        const auto r = walk(w.out.bytes);
        EXPECT_EQ(r.status, 0) << r.out;
    }
    // A reserve larger than the work buffer goes out in pieces.
    Writer w;
    w.start(5 * 1024 * 1024, true);
    w.feed(videoRecord(keyFrame(), 0));
    w.finish();
    ASSERT_EQ(topTypes(w.out.bytes), std::vector<std::string>({"ftyp", "free", "moov", "mdat"}));
}

TEST(Mp4Writer, ThirtyTwoBitLayoutsStopBeforeOffsetsPassFourGiB)
{
    // Motion JPEG frames go out as they are; the sink keeps only the movie box.
    struct Sink
    {
        uint64_t end = 0;
        Bytes moov;
        static void proc(PackageOutput* out, void* context)
        {
            Sink* s = static_cast<Sink*>(context);
            // The movie box is recognised by the type at bytes 4 to 7, which works because it
            // starts a piece of its own. The frames are filled with 0x33 and cannot be taken for
            // it.
            if (out->length >= 8 && std::memcmp(out->data + 4, "moov", 4) == 0)
                s->moov.assign(out->data, out->data + out->length);
            if (uint64_t(out->offset) + out->length > s->end)
                s->end = uint64_t(out->offset) + out->length;
        }
    };
    Bytes frame(64u << 20, 0x33);
    for (int type : {packageMp4, packageMp464}) {
        Sink sink;
        CMp4Packet w(type);
        w.setCallback(&Sink::proc, &sink);
        w.init();
        ASSERT_EQ(w.start(nullptr, nullptr), 0);
        for (int i = 0; i < 66; ++i) {
            PackageFrameInfo f = videoRecord(frame, 0, 3);
            // The frames that no longer fit are dropped without an error: inputFrame answers 0 for
            // all 66, though the 32-bit file keeps 63.
            ASSERT_EQ(w.inputFrame(&f, nullptr), 0);
        }
        ASSERT_EQ(w.stop(nullptr, nullptr), 0);
        ASSERT_FALSE(sink.moov.empty());
        Bytes moovOnly = sink.moov;
        const auto sizes = table(moovOnly, "stsz", 0, 8);
        if (type == packageMp4) {
            EXPECT_EQ(sizes.size(), 63u); // 48 + 63 * 64 MiB stays below 4 GiB
            for (uint32_t o : table(moovOnly, "stco"))
                EXPECT_LT(uint64_t(o) + frame.size(), 1ull << 32);
        } else {
            EXPECT_EQ(sizes.size(), 66u);
            EXPECT_GT(sink.end, 1ull << 32);
        }
    }
}

TEST(Mp4Writer, IndexInfoReportsTheCurrentMovieBoxUpToThreeMiB)
{
    Writer w;
    w.start();
    PackageIndexInfo info;
    std::memset(&info, 0, sizeof info);
    const Bytes k = keyFrame(2);
    w.feed(videoRecord(k, 0));
    const int n = w.w.getIndexInfo(&info);
    ASSERT_GT(n, 0);
    EXPECT_EQ(info.length, uint32_t(n));
    EXPECT_EQ(info.seekType, 0);
    // The position reported is the current end of the file, where the movie box would go if
    // writing stopped now.
    EXPECT_EQ(info.seekPosition, uint32_t(w.out.bytes.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data) + 4, 4), "moov");
    EXPECT_EQ(w.out.pieces.size(), 4u); // the file is not touched

    // 12 bytes of tables per key frame: past 262,144 frames the movie box exceeds 3 MiB.
    const Bytes tiny = {0, 0, 1, 0x65, 0x01};
    // With the first key frame there are 262,201 entries, and 262,201 * 12 = 3,146,412 bytes is
    // more than 3 MiB = 3,145,728.
    for (int i = 0; i < 262200; ++i)
        w.feed(videoRecord(tiny, 0));
    PackageIndexInfo untouched;
    // The pattern shows whether a refused request leaves the caller's record as it was.
    std::memset(&untouched, 0x7A, sizeof untouched);
    PackageIndexInfo copy = untouched;
    EXPECT_EQ(w.w.getIndexInfo(&untouched), 0);
    EXPECT_EQ(0, std::memcmp(&untouched, &copy, sizeof copy));
    w.finish(); // the stop buffer has no such limit
    EXPECT_EQ(topTypes(w.out.bytes).back(), "moov");
}

TEST(Mp4Writer, MissingBoxesAndBadFrames)
{
    CMp4Packet w(packageMp4);
    EXPECT_EQ(w.start(nullptr, nullptr), 3); // before init
    EXPECT_EQ(w.stop(nullptr, nullptr), 3);
    PackageIndexInfo info;
    // This call returns a length, so its failure value is 0 and not the 3 of the calls around it.
    EXPECT_EQ(w.getIndexInfo(&info), 0);
    w.init();
    EXPECT_EQ(w.inputFrame(nullptr, nullptr), 3);
    const Bytes k = keyFrame();
    PackageFrameInfo f = videoRecord(k, 0);
    f.frameKind = 0;
    EXPECT_EQ(w.inputFrame(&f, nullptr), 3);
    f = videoRecord(k, 0, 12); // H.265 as the first video frame: accepted (hev1 entry), 0
    EXPECT_EQ(w.inputFrame(&f, nullptr), 0);
    // After deinit the writer answers as it did before init.
    w.deinit();
    EXPECT_EQ(w.stop(nullptr, nullptr), 3);
}

TEST(Mp4Walker, CatchesBrokenSizesAndOffsets)
{
    // The walker is trusted by the other tests: it must see what it checks.
    Writer w;
    w.start();
    const Bytes k = keyFrame(), a = adts(40, false);
    w.feed(videoRecord(k, 0));
    w.feed(audioRecord(a));
    w.feed(videoRecord(pFrame(), 1));
    w.finish();
    const Bytes good = w.out.bytes;
    ASSERT_EQ(walk(good).status, 0);
    Box stco, stsz, moov;
    ASSERT_TRUE(findBox(good, stblPath("stco"), stco));
    ASSERT_TRUE(findBox(good, stblPath("stsz"), stsz));
    ASSERT_TRUE(findBox(good, {"moov"}, moov));
    struct Damage
    {
        const char* what;
        size_t at;
        uint32_t value;
        const char* expect;
    };
    // Entries start at payload + 8 in stco and at payload + 12 in stsz, which has one more field.
    // The 'moov' box is the last in the file, so 4 extra bytes reach past its end.
    const Damage damages[] = {
        {"chunk offset into the movie box", stco.payload + 8, uint32_t(moov.offset), "outside every mdat"},
        {"sample size past its NAL units", stsz.payload + 12, be32(&good[stsz.payload + 12]) - 3, "NAL"},
        {"box size beyond its parent", moov.offset, uint32_t(moov.size + 4), "does not fit"},
        {"second sample onto the first", stco.payload + 12, be32(&good[stco.payload + 8]) + 4, "overlap"},
    };
    for (const Damage& d : damages) {
        // Each case starts from a fresh copy, so the walker's message comes from this one change.
        Bytes bad = good;
        writeBigEndian32(&bad[d.at], d.value);
        const auto r = walk(bad);
        EXPECT_EQ(r.status, 1) << d.what;
        EXPECT_NE(r.out.find(d.expect), std::string::npos) << d.what << "\n" << r.out;
    }
}
