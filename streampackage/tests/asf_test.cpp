/*
 * Checks the ASF writer byte by byte on small synthetic frames, then hands output made from real
 * sources to ffprobe and ffmpeg. The byte tests share one layout: 818 bytes up to the first
 * packet, 2076 bytes per packet and, for packageAsfFile, an index behind the last one. writeAll
 * runs the writer, and packetAt reads the packet at a position worked out from that layout.
 */
#include <gtest/gtest.h>

#include "StreamPackage/AsfPacket.h"
#include "WriterTestKit.h"

using namespace Orvex::StreamPackage;
using namespace WriterTest;

namespace {

struct AsfPacketView
{
    uint16_t padding;
    uint32_t sendTime;
    uint8_t stream;
    uint8_t object;
    uint32_t offset;
    uint32_t objectSize;
};

// The fields are little-endian at fixed offsets, so at must be the first byte of a packet, with at
// least 24 bytes available from there.
AsfPacketView packetAt(const std::vector<uint8_t>& b, size_t at)
{
    const uint8_t* p = &b[at];
    return AsfPacketView{uint16_t(le16(p + 5)), le32(p + 7), p[13], p[14], le32(p + 15), le32(p + 20)};
}

// Like pcm, leaves timeStamp at 0, so the times expected below come from the frame rate or the
// amount of audio.
Frame video(size_t bytes, int subType)
{
    Frame f;
    f.data.assign(bytes, 0x42);
    f.kind = frameVideo;
    f.subType = subType;
    f.encodeType = 2;
    f.width = 320;
    f.height = 240;
    f.frameRate = 25;
    return f;
}

Frame pcm(size_t bytes)
{
    Frame f;
    f.data.assign(bytes, 0x01);
    f.kind = frameAudio;
    f.encodeType = 16;
    f.samplesPerSecond = 16000;
    f.bitsPerSample = 16;
    f.channels = 1;
    return f;
}

} // namespace

TEST(AsfWriter, KeyFrameBecomesFixedSizePackets)
{
    const std::vector<uint8_t> b = writeAll(packageAsfFile, {video(5000, 0)});
    ASSERT_EQ(b.size(), 818u + 3 * 2076 + 56);
    // A packet takes up to 2048 payload bytes: 5000 splits into 2048, 2048 and 904, which leaves
    // 1144 bytes of padding in the last.
    const uint32_t paddings[] = {0, 0, 1144};
    for (size_t i = 0; i < 3; ++i) {
        const AsfPacketView p = packetAt(b, 818 + i * 2076);
        EXPECT_EQ(b[818 + i * 2076], 0x82);
        EXPECT_EQ(p.padding, paddings[i]);
        // The high bit marks a key frame and the low seven bits hold the stream number, here 1.
        EXPECT_EQ(p.stream, 0x81);
        EXPECT_EQ(p.object, 1);
        EXPECT_EQ(p.offset, i * 2048);
        EXPECT_EQ(p.objectSize, 5000u);
        EXPECT_EQ(p.sendTime, 0u);
    }
    // Header: 768 bytes with the data object behind it; stream properties of 129 bytes naming H264.
    EXPECT_EQ(le64(&b[16]), 768u);
    EXPECT_EQ(le32(&b[24]), 3u);
    // Start of the stream properties object. From here to the end of the test this name hides the
    // video helper.
    const size_t video = findBytes(b, {0x91, 0x07, 0xDC, 0xB7});
    ASSERT_NE(video, std::string::npos);
    EXPECT_EQ(le64(&b[video + 16]), 129u);
    // Skips 78 bytes of object fields and 11 of video fields, then 16 bytes of the bitmap header
    // to reach its compression code.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[video + 78 + 11 + 16]), 4), "H264");
    EXPECT_EQ(le64(&b[768 + 16]), 50u + 3 * 2076);
    EXPECT_EQ(le64(&b[768 + 40]), 3u);
    // File properties after stop: size and packet count.
    EXPECT_EQ(le64(&b[30 + 40]), b.size());
    EXPECT_EQ(le64(&b[30 + 56]), 3u);
}

TEST(AsfWriter, SimpleIndexGetsAnEntryPerSecond)
{
    std::vector<Frame> frames;
    for (int i = 0; i < 60; ++i)
        frames.push_back(video(100, i % 25 == 0 ? 0 : 1));
    const std::vector<uint8_t> b = writeAll(packageAsfFile, frames);
    const size_t index = 818 + 60 * 2076;
    // The index has 56 fixed bytes and 6 per entry. At 40 ms a frame, frame 59 is at 2360 ms, so
    // there are entries for seconds 0, 1 and 2.
    ASSERT_EQ(b.size(), index + 56 + 6 * 3);
    EXPECT_EQ(le32(&b[index]), 0x33000890u);
    EXPECT_EQ(le32(&b[index + 52]), 3u);
    // Entry k points at the key frame that started the second before it passed k seconds.
    EXPECT_EQ(le32(&b[index + 56]), 0u);
    EXPECT_EQ(le32(&b[index + 62]), 25u);
    EXPECT_EQ(le32(&b[index + 68]), 50u);
}

TEST(AsfWriter, PcmAudioAdvancesItsOwnClock)
{
    // 640 bytes are 320 samples of 16-bit mono, which last 20 ms at 16 kHz.
    const std::vector<uint8_t> b = writeAll(packageAsfFile, {pcm(640), video(100, 0), pcm(640), pcm(640)});
    // The audio frame before the header produced nothing; the next two carry 0 and 20 ms.
    ASSERT_EQ(b.size(), 818u + 3 * 2076 + 56);
    EXPECT_EQ(packetAt(b, 818 + 2076).stream, 0x82);
    EXPECT_EQ(packetAt(b, 818 + 2076).sendTime, 0u);
    EXPECT_EQ(packetAt(b, 818 + 2 * 2076).sendTime, 20u);
    EXPECT_EQ(le32(&b[24]), 4u); // the audio stream is counted in the header
}

TEST(AsfWriter, StreamFormMarksItselfBroadcast)
{
    const std::vector<uint8_t> b = writeAll(packageAsfStream, {video(100, 0), video(100, 1)});
    ASSERT_EQ(b.size(), 818u + 2 * 2076);
    // Five 64-bit fields, starting with the file size, hold 1 in this form; the packet count is
    // among them although two packets were written.
    for (size_t f = 0; f < 5; ++f)
        EXPECT_EQ(le64(&b[30 + 40 + 8 * f]), 1u);
    // In the ASF file flags bit 0 means broadcast and bit 1 seekable.
    EXPECT_EQ(le32(&b[30 + 40 + 48]), 3u);
    EXPECT_EQ(le32(&b[24]), 4u);
}

TEST(AsfWriter, OutsideReaderSeesCodecsCountsAndTimes)
{
    const Sources& src = Sources::get();
    for (int type : {packageAsfFile, packageAsfStream}) {
        SCOPED_TRACE(type);
        const std::string path = src.dir() + "/out" + std::to_string(type) + ".asf";
        // interleave puts video first at time 0, so the header exists before the first audio frame
        // and the audio count below can match the source.
        writeFile(path, writeAll(type, interleave(src.video(), src.pcm())));
        const std::vector<std::string> streams = probeStreams(path);
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[0], "video h264 100");
        EXPECT_EQ(streams[1], "audio pcm_s16le " + std::to_string(src.pcm().size()));
        const std::vector<double> times = probePacketTimes(path, "v");
        ASSERT_EQ(times.size(), 100u);
        // 99 steps of 40 ms lie between the first and the last of 100 frames.
        EXPECT_NEAR(times[99] - times[0], 3.96, 0.0005);
        std::string messages;
        EXPECT_TRUE(decodesCleanly(path, &messages)) << messages;
    }
}

TEST(AsfWriter, WaveFormatCountsEveryChannel)
{
    Frame a = pcm(640);
    a.channels = 2;
    const std::vector<uint8_t> b = writeAll(packageAsfFile, {a, video(100, 0), a, a});
    const size_t audio = findBytes(b, {0x40, 0x9E, 0x69, 0xF8}); // audio media GUID
    ASSERT_NE(audio, std::string::npos);
    // Skips 54 bytes from the stream type GUID, through the error correction GUID, time offset,
    // lengths, flags and reserved field, to the wave format.
    const uint8_t* wave = &b[audio + 16 + 16 + 8 + 4 + 4 + 2 + 4];
    EXPECT_EQ(le16(wave), 1u);
    EXPECT_EQ(le16(wave + 2), 2u);
    // 16000 samples times 2 channels times 2 bytes; the block size below is 2 channels times 2
    // bytes.
    EXPECT_EQ(le32(wave + 8), 64000u);
    EXPECT_EQ(le16(wave + 12), 4u);
    // 640 bytes of 16-bit stereo at 16 kHz last 10 ms.
    EXPECT_EQ(packetAt(b, 818 + 2 * 2076).sendTime, 10u);
}
