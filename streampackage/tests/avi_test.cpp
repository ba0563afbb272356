/*
 * Drives the AVI writer with synthetic frames and real clips, and checks the result at byte level
 * and through ffprobe and ffmpeg. The small tests build frames in memory, pass them through
 * writeAll and read fields at fixed offsets, which works because the header list has a constant
 * size and the "movi" list starts at byte 4116. Audio counts only after a video stream has been
 * declared, so tests that need sound put a key frame first. The large test feeds a writer directly
 * in the order init, start, inputFrame, stop, since its output is too big to hold in memory
 * comfortably.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "StreamPackage/AviPacket.h"
#include "StreamPackage/StreamPackage.h"
#include "WriterTestKit.h"

using namespace Orvex::StreamPackage;
using namespace WriterTest;

namespace {

// Sub type 0 makes a key frame and 1 a P frame. The payload is a constant byte, so it holds no
// start codes and the writer has to rely on the frame's fields.
Frame videoFrame(size_t bytes, int subType, int encodeType = 2)
{
    Frame f;
    f.data.assign(bytes, 0x5A);
    f.kind = frameVideo;
    f.subType = subType;
    f.encodeType = encodeType;
    f.width = 320;
    f.height = 240;
    f.frameRate = 25;
    return f;
}

Frame audioFrame(size_t bytes, int encodeType)
{
    Frame f;
    f.data.assign(bytes, 0x11);
    f.kind = frameAudio;
    f.encodeType = encodeType;
    f.samplesPerSecond = 16000;
    f.bitsPerSample = 16;
    f.channels = 1;
    return f;
}

// Reads four bytes without a bounds check, so callers first make sure that at + 4 lies within the
// data.
std::string code(const std::vector<uint8_t>& b, size_t at)
{
    return std::string(reinterpret_cast<const char*>(&b[at]), 4);
}

// Offset of a chunk or list with the given code inside the header list.
size_t inHeader(const std::vector<uint8_t>& b, const char* c)
{
    // The search starts at 12, past the RIFF header. The header list ends at 12 + 8 + 4096 = 4116,
    // so a match from there on belongs to the frame data and counts as not found.
    const size_t at = findBytes(b, std::vector<uint8_t>(c, c + 4), 12);
    return at < 4116 ? at : std::string::npos;
}

} // namespace

TEST(AviWriter, OneKeyFrameFile)
{
    const std::vector<uint8_t> b = writeAll(packageAvi, {videoFrame(1000, 0)});
    // 4128 bytes up to the first chunk, 8 + 1000 for the frame and 8 + 16 for an index with one
    // entry make 5160. The RIFF length leaves out its own 8 bytes, hence 5152.
    ASSERT_EQ(b.size(), 5160u);
    EXPECT_EQ(code(b, 0), "RIFF");
    EXPECT_EQ(le32(&b[4]), 5152u);
    EXPECT_EQ(code(b, 8), "AVI ");
    EXPECT_EQ(code(b, 12), "LIST");
    EXPECT_EQ(le32(&b[16]), 4096u);
    // Main header.
    const uint8_t* avih = &b[24];
    EXPECT_EQ(code(b, 24), "avih");
    // 1,000,000 microseconds / 25 frames is 40000, and 1000 bytes at 25 frames a second is a peak
    // rate of 25000.
    EXPECT_EQ(le32(avih + 8), 40000u);
    EXPECT_EQ(le32(avih + 12), 25000u);
    // 0x10 says that the file has an index and 0x800 that its key frame flags can be relied on.
    EXPECT_EQ(le32(avih + 20), 0x810u);
    EXPECT_EQ(le32(avih + 24), 1u);
    EXPECT_EQ(le32(avih + 32), 1u);
    EXPECT_EQ(le32(avih + 36), 1000u);
    EXPECT_EQ(le32(avih + 40), 320u);
    const size_t junk = inHeader(b, "JUNK");
    ASSERT_NE(junk, std::string::npos);
    // The first JUNK is the super index placeholder inside the stream list; the padding follows it.
    const size_t padding = findBytes(b, {'J', 'U', 'N', 'K'}, junk + 4);
    ASSERT_LT(padding, 4116u);
    // The padding takes up whatever the headers leave, so that "movi" stays at 4116 however many
    // streams are declared.
    EXPECT_EQ(le32(&b[padding + 4]), 2864u);
    EXPECT_EQ(padding + 8 + 2864, 4116u);
    EXPECT_EQ(code(b, 4116), "LIST");
    // The list length counts the "movi" code and the chunk: 4 + 8 + 1000.
    EXPECT_EQ(le32(&b[4120]), 1012u);
    EXPECT_EQ(code(b, 4124), "movi");
    EXPECT_EQ(code(b, 4128), "00dc");
    EXPECT_EQ(le32(&b[4132]), 1000u);
    EXPECT_EQ(code(b, 5136), "idx1");
    EXPECT_EQ(le32(&b[5140]), 16u);
    EXPECT_EQ(code(b, 5144), "00dc");
    EXPECT_EQ(le32(&b[5148]), 16u);
    // Index offsets count from the "movi" code and not from the start of the file, so the first
    // chunk is at 4.
    EXPECT_EQ(le32(&b[5152]), 4u);
    EXPECT_EQ(le32(&b[5156]), 1000u);
    const size_t strf = inHeader(b, "strf");
    ASSERT_NE(strf, std::string::npos);
    // The codec code sits 16 bytes into the bitmap header, after the 8-byte chunk header.
    EXPECT_EQ(code(b, strf + 24), "H264");
}

TEST(AviWriter, OddFramesArePaddedOutsideTheirLength)
{
    const std::vector<uint8_t> b = writeAll(packageAvi, {videoFrame(999, 0), videoFrame(10, 1)});
    EXPECT_EQ(le32(&b[4132]), 999u);
    // The stored length stays 999, but one pad byte moves the next chunk to 8 + 999 + 1 = 1008. A
    // reader that trusts the length alone would land on the pad byte.
    EXPECT_EQ(code(b, 4128 + 1008), "00dc");
    const size_t idx1 = findBytes(b, {'i', 'd', 'x', '1'});
    ASSERT_NE(idx1, std::string::npos);
    EXPECT_EQ(le32(&b[idx1 + 8 + 16 + 4]), 0u);      // P frame: no key flag
    EXPECT_EQ(le32(&b[idx1 + 8 + 16 + 8]), 4u + 1008); // offset from "movi"
}

TEST(AviWriter, StreamsThatNeverStart)
{
    // A file without streams is 4136 bytes: 4128 plus an empty index header of 8. With one stored
    // frame it is 4128 + 108 + 24. In the second case the P frame and the sound before the key
    // frame are both dropped, while an MJPEG frame declares the stream even when marked P.
    const struct
    {
        const char* name;
        std::vector<Frame> frames;
        uint32_t streams;
        size_t size;
    } cases[] = {
        {"audio only", {audioFrame(640, 16), audioFrame(640, 16)}, 0, 4136},
        {"P before key", {videoFrame(100, 1), audioFrame(640, 16), videoFrame(100, 0)}, 1, 4128 + 108 + 24},
        {"AAC has no tag", {videoFrame(100, 0), audioFrame(640, 26)}, 1, 4128 + 108 + 24},
        {"MJPEG P declares", {videoFrame(100, 1, 3)}, 1, 4128 + 108 + 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> b = writeAll(packageAvi, c.frames);
        ASSERT_EQ(b.size(), c.size);
        EXPECT_EQ(le32(&b[24 + 8 + 24]), c.streams);
    }
}

TEST(AviWriter, OutsideReaderSeesCodecsCountsAndTimes)
{
    const Sources& src = Sources::get();
    const std::string path = src.dir() + "/out.avi";
    writeFile(path, writeAll(packageAvi, interleave(src.video(), src.pcm())));
    const std::vector<std::string> streams = probeStreams(path);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0], "video h264 100");
    EXPECT_EQ(streams[1], "audio pcm_s16le " + std::to_string(src.pcm().size()));
    const std::vector<double> times = probePacketTimes(path, "v");
    ASSERT_EQ(times.size(), 100u);
    // Frame 99 at 25 frames a second starts at 99 / 25 = 3.96 s.
    EXPECT_DOUBLE_EQ(times[99], 3.96);
    std::string messages;
    EXPECT_TRUE(decodesCleanly(path, &messages)) << messages;
    // The audio stream's length counts samples, so its time runs with the sound.
    CommandResult d = run("ffprobe -v error -select_streams a -show_entries stream=nb_frames -of csv=p=0 '" + path + "'");
    EXPECT_EQ(d.out, std::to_string(src.pcm().size() * 640) + "\n");
    const std::vector<double> audio = probePacketTimes(path, "a");
    ASSERT_EQ(audio.size(), src.pcm().size());
    EXPECT_DOUBLE_EQ(audio.back(), 3.96);
}

// Past 1 GiB the file continues in OpenDML segments and keeps every frame.
TEST(AviWriter, FilePastOneGibKeepsEveryFrame)
{
    const Sources& src = Sources::get();
    const std::string path = src.dir() + "/big.avi";
    // 1100 frames of 1,000,000 bytes are 1.1 billion bytes, just past the 1,073,741,824 of 1 GiB,
    // so a second segment is forced with little extra disk use.
    const size_t frames = 1100;
    const size_t frameBytes = 1000000;
    {
        // Declared before the writer, so at the end of the scope the writer goes first and the
        // file after it, before anything reads the path.
        DiskFile file(path);
        ASSERT_GE(file.fd, 0);
        PackageCreateParam p{20, &file, nullptr, nullptr, &DiskFile::proc};
        std::unique_ptr<CPackage> w(Orvex::StreamPackage::makeWriter(packageAvi, &p));
        ASSERT_TRUE(w);
        w->init();
        w->start(nullptr, nullptr);
        std::vector<uint8_t> data;
        for (size_t i = 0; i < frames; ++i) {
            const Frame& v = src.video()[i % src.video().size()];
            // The picture, then a filler NAL unit that brings the frame to its size.
            data = v.data;
            data.insert(data.end(), {0, 0, 0, 1, 0x0C});
            // NAL type 12 is filler data: a run of 0xFF closed by 0x80. Decoders skip it, so the
            // picture stays valid at the larger size.
            data.resize(frameBytes - 1, 0xFF);
            data.push_back(0x80);
            PackageFrameInfo r = record(v);
            // Set after the vector has its final size, since growing it may move the bytes.
            r.data = data.data();
            r.length = int(data.size());
            ASSERT_EQ(w->inputFrame(&r, nullptr), packageOk);
            const Frame& a = src.pcm()[i % src.pcm().size()];
            PackageFrameInfo ra = record(a);
            ASSERT_EQ(w->inputFrame(&ra, nullptr), packageOk);
        }
        w->stop(nullptr, nullptr);
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Guards the test itself: in a smaller file the segment checks below would prove nothing.
    EXPECT_GT(uint64_t(st.st_size), 1073741824ull);

    const std::vector<std::string> streams = probeStreams(path);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0], "video h264 " + std::to_string(frames));
    EXPECT_EQ(streams[1], "audio pcm_s16le " + std::to_string(frames));
    const std::vector<double> times = probePacketTimes(path, "v");
    ASSERT_EQ(times.size(), frames);
    EXPECT_DOUBLE_EQ(times.back(), double(frames - 1) / 25);

    // The layout: first segment ends with its standard indexes and idx1, an AVIX follows.
    std::vector<uint8_t> head(4200);
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    ASSERT_EQ(fread(head.data(), 1, head.size(), f), head.size());
    // The RIFF length plus its 8-byte header gives the place where the next segment must begin.
    const uint64_t firstLength = uint64_t(le32(&head[4])) + 8;
    // The list length counts from the "movi" code at 4124, so the two fours cancel out and the end
    // is 4124 plus that length.
    const uint64_t moviEnd = 4124 + 4 + uint64_t(le32(&head[4120])) - 4;
    std::vector<uint8_t> tail(64);
    fseeko(f, off_t(moviEnd), SEEK_SET);
    ASSERT_EQ(fread(tail.data(), 1, 8, f), 8u);
    EXPECT_EQ(code(tail, 0), "idx1");
    fseeko(f, off_t(firstLength), SEEK_SET);
    ASSERT_EQ(fread(tail.data(), 1, 24, f), 24u);
    EXPECT_EQ(code(tail, 0), "RIFF");
    EXPECT_EQ(code(tail, 8), "AVIX");
    EXPECT_EQ(code(tail, 20), "movi");
    fclose(f);
    const size_t indx = findBytes(head, {'i', 'n', 'd', 'x'});
    ASSERT_NE(indx, std::string::npos);
    EXPECT_EQ(le32(&head[indx + 12]), 2u); // one entry per segment
    const size_t dmlh = findBytes(head, {'d', 'm', 'l', 'h'});
    ASSERT_NE(dmlh, std::string::npos);
    // This count spans both segments.
    EXPECT_EQ(le32(&head[dmlh + 8]), frames);

    CommandResult tailDecode =
        run("ffmpeg -nostdin -v error -ss 42 -i '" + path + "' -map 0:v -f null - 2>&1");
    // The clip ends near 44 s, so seeking to 42 s makes the decoder use the indexes to reach the
    // last frames.
    EXPECT_EQ(tailDecode.status, 0);
    EXPECT_TRUE(tailDecode.out.empty()) << tailDecode.out;
    ::unlink(path.c_str());
}

TEST(AviWriter, AudioFormatCountsEveryChannel)
{
    // For 16-bit stereo, a block is 2 x 2 = 4 bytes, the rate 16000 x 4 = 64000 and the length 640
    // / 4 = 160 samples.
    const struct
    {
        int encodeType;
        int bits;
        int channels;
        uint32_t tag;
        uint32_t avgBytes;
        uint32_t blockAlign;
        uint32_t storedBits;
    } cases[] = {
        {16, 16, 2, 1, 64000, 4, 16},
        {16, 16, 1, 1, 32000, 2, 16},
        {14, 16, 1, 6, 16000, 1, 8}, // G.711 is one byte per sample whatever the source says
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encodeType * 10 + c.channels);
        Frame a = audioFrame(640, c.encodeType);
        a.bitsPerSample = c.bits;
        a.channels = c.channels;
        const std::vector<uint8_t> b = writeAll(packageAvi, {videoFrame(100, 0), a});
        const size_t auds = findBytes(b, {'a', 'u', 'd', 's'});
        ASSERT_NE(auds, std::string::npos);
        // The stream type is the first field after the 8-byte chunk header, so going back 8 finds
        // the start of "strh". The chunk is 64 bytes long and "strf" follows it directly.
        const uint8_t* strh = &b[auds - 8];
        EXPECT_EQ(le32(strh + 28), c.blockAlign);      // scale
        EXPECT_EQ(le32(strh + 32), c.avgBytes);        // rate
        EXPECT_EQ(le32(strh + 40), 640 / c.blockAlign); // length in samples
        EXPECT_EQ(le32(strh + 52), c.blockAlign);      // sample size
        const uint8_t* fmt = strh + 64 + 8;
        EXPECT_EQ(le16(fmt), c.tag);
        EXPECT_EQ(le16(fmt + 2), uint32_t(c.channels));
        EXPECT_EQ(le32(fmt + 8), c.avgBytes);
        EXPECT_EQ(le16(fmt + 12), c.blockAlign);
        EXPECT_EQ(le16(fmt + 14), c.storedBits);
    }
}

TEST(AviWriter, SuperIndexHoldsSixtyTwoSegments)
{
    CAviHeaderList list;
    list.declareVideo(2, 320, 240, 25);
    // Each segment gets its own 1 GiB offset. The cast comes before the shift because from i = 4
    // on the product no longer fits 32 bits.
    for (uint32_t i = 0; i < kAviSuperIndexEntries; ++i)
        EXPECT_TRUE(list.registerIndex(true, uint64_t(i) << 30, 40, 1));
    EXPECT_TRUE(list.superIndexFull());
    // A full index refuses the entry instead of growing, so the header list keeps its fixed size
    // even at the limit.
    EXPECT_FALSE(list.registerIndex(true, 1ull << 40, 40, 1));
    PackageBuffer b;
    list.assemble(b);
    EXPECT_EQ(b.length(), kAviHeaderListSize);
}
