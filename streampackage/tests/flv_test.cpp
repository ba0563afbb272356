/*
 * Checks the FLV writer in two ways. The helpers cut the written bytes into tags and read numbers
 * from the metadata, so that tests can compare single header bytes and times. One test instead
 * writes files to disk and lets ffprobe and a decoder judge them. Audio is kept only once a key
 * frame has been written, which is why the tests that expect audio tags put video first.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "StreamPackage/FlvPacket.h"
#include "WriterTestKit.h"

using namespace Orvex::StreamPackage;
using namespace WriterTest;

namespace {

// at is the offset of the tag's first byte in the output, so its payload starts at at + 11.
struct Tag
{
    uint8_t type;
    uint32_t size;
    uint32_t time;
    size_t at;
};

std::vector<Tag> tags(const std::vector<uint8_t>& b)
{
    std::vector<Tag> out;
    // The 9-byte file header and the 4-byte size field behind it come before the first tag.
    size_t at = 13;
    while (at + 11 <= b.size()) {
        // The time is stored as its low 24 bits, big-endian, followed by a byte with the top 8
        // bits.
        Tag t{b[at], uint32_t(b[at + 1]) << 16 | be16(&b[at + 2]), uint32_t(b[at + 4]) << 16 | be16(&b[at + 5]) | uint32_t(b[at + 7]) << 24, at};
        out.push_back(t);
        // Steps over the 11-byte tag header, the payload and the 4-byte size that closes each tag.
        at += 11 + t.size + 4;
    }
    return out;
}

// In the metadata a number is its key, a type byte of 0 and a big-endian double. Returns -1 when
// the key is missing or another type follows it, so an expected value must not be -1.
double metaNumber(const std::vector<uint8_t>& b, const char* key)
{
    const std::vector<uint8_t> k(key, key + std::strlen(key));
    const size_t at = findBytes(b, k);
    if (at == std::string::npos || b[at + k.size()] != 0)
        return -1;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = bits << 8 | b[at + k.size() + 1 + i];
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// 16-bit samples, so the time a frame covers is bytes / (rate * channels * 2): 640 bytes at 8000
// Hz mono last 40 ms.
Frame pcmFrame(size_t bytes, int rate, int channels)
{
    Frame f;
    f.data.assign(bytes, 0x10);
    f.kind = frameAudio;
    f.encodeType = 16;
    f.samplesPerSecond = rate;
    f.bitsPerSample = 16;
    f.channels = channels;
    return f;
}

} // namespace

// Video times advance by 1000 / 25 = 40 ms. The first audio tag kept takes the time of the latest
// video tag, 80, and the next adds the 40 ms that the first one lasts.
TEST(FlvWriter, TimeStampsOfVideoAndAudioTags)
{
    const Sources& src = Sources::get();
    std::vector<Frame> frames;
    frames.push_back(pcmFrame(640, 8000, 1)); // before the video: dropped
    for (int i = 0; i < 3; ++i)
        frames.push_back(src.video()[size_t(i)]);
    frames.push_back(pcmFrame(640, 8000, 1));
    frames.push_back(pcmFrame(640, 8000, 1));
    const std::vector<uint8_t> b = writeAll(packageFlvFile, frames);
    const std::vector<Tag> t = tags(b);
    ASSERT_EQ(t.size(), 8u); // metadata, sequence header, 3 video, 2 audio, end of sequence
    EXPECT_EQ(t[0].type, 18);
    EXPECT_EQ(t[1].type, 9);
    // 0x17 marks an H.264 key frame, and the 0 behind it marks the sequence header. In the closing
    // tag the same second byte is 2, the end of sequence.
    EXPECT_EQ(b[t[1].at + 11], 0x17);
    EXPECT_EQ(b[t[1].at + 12], 0x00);
    EXPECT_EQ(t[2].time, 0u);
    EXPECT_EQ(t[3].time, 40u);
    EXPECT_EQ(t[4].time, 80u);
    EXPECT_EQ(t[5].type, 8);
    EXPECT_EQ(t[5].time, 80u);
    EXPECT_EQ(t[6].time, 120u);
    EXPECT_EQ(b[t[5].at + 11], 0x32);
    EXPECT_EQ(b[t[7].at + 12], 0x02);
    // Flag bits for audio (4) and video (1).
    EXPECT_EQ(b[4], 0x05);
    // The duration counts the three video frames, not the audio that runs past them.
    EXPECT_DOUBLE_EQ(metaNumber(b, "duration"), 3.0 / 25);
    EXPECT_DOUBLE_EQ(metaNumber(b, "audiocodecid"), 3);
    EXPECT_DOUBLE_EQ(metaNumber(b, "width"), 320);
}

// The format byte is 3 << 4 for little-endian PCM, the rate index << 2, 2 for 16-bit samples and 1
// for stereo. 22050 Hz stereo gives 0x30 + 8 + 2 + 1 = 0x3B. 44000 shares index 3 with 44100.
TEST(FlvWriter, RateIndexNamesTheCommonRates)
{
    const struct
    {
        int rate;
        int channels;
        uint8_t format;
    } cases[] = {{8000, 1, 0x32}, {11025, 1, 0x36}, {22050, 2, 0x3B}, {44100, 2, 0x3F}, {44000, 1, 0x3E}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        std::vector<Frame> frames = {Sources::get().video()[0], pcmFrame(400, c.rate, c.channels)};
        const std::vector<uint8_t> b = writeAll(packageFlvStream, frames);
        const std::vector<Tag> t = tags(b);
        // The stream layout ends without an end of sequence tag, so the last tag is the audio.
        ASSERT_EQ(t.back().type, 8);
        EXPECT_EQ(b[t.back().at + 11], c.format);
    }
}

// Audio alone, another video codec and a P frame without its key frame must each leave the output
// empty, without even a file header.
TEST(FlvWriter, NothingWithoutAnH264KeyFrame)
{
    Frame mpeg4 = Sources::get().video()[0];
    mpeg4.encodeType = 1;
    Frame p = Sources::get().video()[1];
    for (const std::vector<Frame>& frames : {std::vector<Frame>{pcmFrame(640, 8000, 1)}, std::vector<Frame>{mpeg4},
                                             std::vector<Frame>{p}})
        EXPECT_TRUE(writeAll(packageFlvFile, frames).empty());
}

TEST(FlvWriter, OutsideReaderSeesCodecsCountsAndTimes)
{
    const Sources& src = Sources::get();
    for (int type : {packageFlvFile, packageFlvStream}) {
        SCOPED_TRACE(type);
        const std::string path = src.dir() + "/out" + std::to_string(type) + ".flv";
        writeFile(path, writeAll(type, interleave(src.video(), src.pcm22k())));
        const std::vector<std::string> streams = probeStreams(path);
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[0], "video h264 100");
        EXPECT_EQ(streams[1], "audio pcm_s16le " + std::to_string(src.pcm22k().size()));
        const std::vector<double> times = probePacketTimes(path, "v");
        ASSERT_EQ(times.size(), 100u);
        // The last of 100 frames at 25 per second starts at 99 / 25 s. The last audio packet may
        // differ from that by about one 40 ms frame.
        EXPECT_DOUBLE_EQ(times[99], 3.96);
        const std::vector<double> audio = probePacketTimes(path, "a");
        ASSERT_FALSE(audio.empty());
        EXPECT_NEAR(audio.back(), 3.96, 0.041);
        std::string messages;
        EXPECT_TRUE(decodesCleanly(path, &messages)) << messages;
        CommandResult rate = run("ffprobe -v error -select_streams a -show_entries stream=sample_rate -of csv=p=0 '" +
                                 path + "'");
        EXPECT_EQ(rate.out, "22050\n");
    }
}

// 640 bytes of 16-bit stereo hold 160 sample pairs, which last 20 ms at 8000 Hz. Ignoring the
// channel count would give 40.
TEST(FlvWriter, StereoAudioTimeCountsBothChannels)
{
    std::vector<Frame> frames = {Sources::get().video()[0], pcmFrame(640, 8000, 2), pcmFrame(640, 8000, 2)};
    const std::vector<uint8_t> b = writeAll(packageFlvStream, frames);
    const std::vector<Tag> t = tags(b);
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[3].time, 0u);
    EXPECT_EQ(t[4].time, 20u);
}
