/*
 * Drives the AAC encoder through its C interface with 16-bit PCM and checks return codes, buffered
 * sample counts and the ADTS bytes that come out. The fixture holds one handle, which must be
 * created and opened before it encodes and which takes no more input once flushed. Samples collect
 * in the encoder until a block of 1024 per channel is complete, so a call may add nothing to the
 * output. Some tests walk the frames by their header lengths, others hand the stream to ffmpeg and
 * measure the decoded sound.
 */
#include "ConvTestUtil.h"
#include "StreamConvertor/AacEncoder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct AacEncoder : ::testing::Test
{
    AAC_ENC_Handle* h = nullptr;
    // Closes whatever handle is left, even after a failed assertion; a test that closes its own
    // handle must set h to null first.
    void TearDown() override
    {
        if (h) {
            EXPECT_EQ(AAC_ENC_Close(h), 0);
        }
    }
    // The third parameter grows with rate and channels: 16000 Hz mono gives 32000, 44100 Hz stereo
    // gives 176400.
    void open(int rate, int channels)
    {
        ASSERT_EQ(AAC_ENC_Create(&h), 0);
        AAC_ENC_OpenParam p{rate, channels, 2 * rate * channels, 0};
        ASSERT_EQ(AAC_ENC_Open(&p, &h), 0);
    }
    // Appends to out: it grows by 1 MiB as room for the call, then is cut back to the bytes
    // written, or to its old size on an error. Successive calls thus build one continuous stream.
    int encode(const void* samples, int length, int bytesPerFrame, int channels, std::vector<uint8_t>& out)
    {
        const size_t old = out.size();
        out.resize(old + (1 << 20));
        AAC_ENC_EncodeParam p{static_cast<const short*>(samples), length, bytesPerFrame, channels};
        int n = -1;
        int rc = AAC_ENC_Encode(h, &p, out.data() + old, &n);
        out.resize(old + size_t(rc == 0 ? n : 0));
        return rc;
    }
};

} // namespace

TEST_F(AacEncoder, GathersWholeFrames)
{
    open(16000, 1);
    std::vector<uint8_t> out;
    std::vector<int16_t> pcm(4096, 0);
    ASSERT_EQ(encode(pcm.data(), 1000, 2, 1, out), 0);
    // The length is in bytes: 1000 bytes at 2 per sample are 500 samples, and the next 1048 bytes
    // add 524 to make 1024.
    EXPECT_EQ(AAC_ENC_BufferedSamples(h), 500);
    ASSERT_EQ(encode(pcm.data(), 1048, 2, 1, out), 0);
    EXPECT_EQ(AAC_ENC_BufferedSamples(h), 0); // exactly one block handed to the encoder
    // Mono taken from 4-byte sample frames: the second sample of each frame is skipped.
    ASSERT_EQ(encode(pcm.data(), 4096, 4, 1, out), 0);
    EXPECT_EQ(AAC_ENC_BufferedSamples(h), 0);
    ASSERT_EQ(encode(pcm.data(), 2048, 4, 1, out), 0);
    EXPECT_EQ(AAC_ENC_BufferedSamples(h), 512);
}

TEST_F(AacEncoder, StereoCompletesAFramePer4096Bytes)
{
    open(16000, 2);
    std::vector<uint8_t> out;
    std::vector<int16_t> pcm(2048 * 8, 0);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(encode(pcm.data(), 4096, 4, 2, out), 0);
        // The count is per channel: 4096 bytes at 4 per stereo sample frame are exactly 1024, so
        // nothing stays behind.
        EXPECT_EQ(AAC_ENC_BufferedSamples(h), 0);
    }
    // Every produced frame is ADTS: sync word, MPEG-4, LC, two channels, and lengths that chain.
    ASSERT_FALSE(out.empty());
    size_t pos = 0, frames = 0;
    while (pos + 7 <= out.size()) {
        ASSERT_EQ(out[pos], 0xFF);
        ASSERT_EQ(out[pos + 1], 0xF1);
        EXPECT_EQ(out[pos + 2] >> 6, 1);
        // The channel configuration is three bits split over two bytes: the lowest bit of byte 2,
        // then the top two of byte 3.
        EXPECT_EQ(((out[pos + 2] & 1) << 2) | (out[pos + 3] >> 6), 2);
        // The 13-bit frame length covers the header too, so adding it lands on the next sync word.
        // It takes 2 bits from byte 3, 8 from byte 4 and 3 from byte 5.
        pos += size_t(((out[pos + 3] & 3) << 11) | (out[pos + 4] << 3) | (out[pos + 5] >> 5));
        ++frames;
    }
    EXPECT_EQ(pos, out.size());
    // Eight blocks went in, but the codec holds some back until a flush, so fewer frames are
    // accepted here.
    EXPECT_GE(frames, 6u);
}

TEST_F(AacEncoder, RefusesBadArguments)
{
    EXPECT_EQ(AAC_ENC_Create(nullptr), -2);
    EXPECT_EQ(AAC_ENC_Close(nullptr), -2);
    EXPECT_STREQ(AAC_ENC_GetVersion(), "40601");

    // The refused opens below leave this handle created but not open, and the same handle must
    // still open with good parameters afterwards.
    ASSERT_EQ(AAC_ENC_Create(&h), 0);
    AAC_ENC_OpenParam bad{16000, 0, 32000, 0};
    EXPECT_EQ(AAC_ENC_Open(&bad, &h), -8);
    EXPECT_EQ(AAC_ENC_Open(nullptr, &h), -2);
    AAC_ENC_OpenParam oddRate{12345, 1, 32000, 0};
    EXPECT_EQ(AAC_ENC_Open(&oddRate, &h), -6);

    std::vector<uint8_t> out;
    int16_t pcm[16] = {};
    EXPECT_EQ(encode(pcm, 32, 2, 1, out), -2); // not open yet
    AAC_ENC_OpenParam p{16000, 2, 64000, 0};
    ASSERT_EQ(AAC_ENC_Open(&p, &h), 0);
    // The handle is open for two channels, so a sample frame needs 4 bytes. A length of 31 is no
    // whole number of frames (-3), 2 bytes per frame cannot hold both channels (-7), and one
    // channel contradicts the open call (-8). The last case shows that a correct call still works
    // after the refusals.
    struct Case { int length, bytesPerFrame, channels, expected; };
    for (const Case c : {Case{31, 4, 2, -3}, Case{0, 4, 2, -3}, Case{32, 2, 2, -7}, Case{32, 0, 2, -7},
                         Case{32, 14, 7, -8}, Case{32, 2, 1, -8}, Case{32, 4, 2, 0}})
        EXPECT_EQ(encode(pcm, c.length, c.bytesPerFrame, c.channels, out), c.expected)
            << c.length << "/" << c.bytesPerFrame << "/" << c.channels;
    AAC_ENC_EncodeParam nullSamples{nullptr, 32, 4, 2};
    int n = 0;
    EXPECT_EQ(AAC_ENC_Encode(h, &nullSamples, out.data(), &n), -2);
}

// Flushing ends the stream with every sample taken: the buffered partial frame and the frames the
// codec held back come out, and the handle takes nothing more.
TEST_F(AacEncoder, FlushGivesTheLastFrames)
{
    open(8000, 1);
    const auto tone = convtest::sine(440.0, 8000, 3000); // 2.93 frames
    std::vector<uint8_t> out;
    ASSERT_EQ(encode(tone.data(), int(tone.size() * 2), 2, 1, out), 0);
    const size_t beforeFlush = out.size();
    // Flush is given the room for its largest possible output up front; one byte less is refused
    // with -3, and that refusal must not end the stream, since the next call succeeds.
    std::vector<uint8_t> tail(AAC_ENC_FLUSH_FRAMES * AAC_ENC_MaxOutputBytes(h));
    int n = -1;
    EXPECT_EQ(AAC_ENC_Flush(h, tail.data(), int(tail.size()) - 1, &n), -3);
    ASSERT_EQ(AAC_ENC_Flush(h, tail.data(), int(tail.size()), &n), 0);
    ASSERT_GT(n, 0);
    out.insert(out.end(), tail.begin(), tail.begin() + n);
    EXPECT_EQ(AAC_ENC_BufferedSamples(h), 0);
    EXPECT_EQ(AAC_ENC_Flush(h, tail.data(), int(tail.size()), &n), -2);
    EXPECT_EQ(encode(tone.data(), 2048, 2, 1, out), -2);

    // Three frames of samples and the encoder's one frame of start-up delay: four ADTS frames.
    int frames = 0;
    for (size_t pos = 0; pos + 7 <= out.size(); ++frames)
        pos += ((out[pos + 3] & 3) << 11) | (out[pos + 4] << 3) | (out[pos + 5] >> 5);
    EXPECT_EQ(frames, 4);
    EXPECT_LT(beforeFlush, out.size());
    const std::string file = convtest::tempDir() + "/flushed.aac";
    convtest::writeFile(file, out.data(), out.size());
    int status = -1;
    // Four frames of 1024 samples decode to 4096, more than the 3000 put in, because of the
    // start-up delay and the padding of the last frame.
    EXPECT_EQ(convtest::ffmpegDecode(file, &status).size(), 4u * 1024);
    EXPECT_EQ(status, 0);
}

// The encoded tone, decoded by ffmpeg, keeps its frequency with at least 20 dB SNR.
TEST_F(AacEncoder, ToneSurvivesOutsideDecoder)
{
    struct Case { int rate, channels; double freq; };
    for (const Case c : {Case{16000, 1, 1000.0}, Case{8000, 1, 440.0}, Case{44100, 2, 1000.0}}) {
        open(c.rate, c.channels);
        auto mono = convtest::sine(c.freq, c.rate, c.rate * 3);
        std::vector<int16_t> pcm;
        for (int16_t s : mono)
            for (int ch = 0; ch < c.channels; ++ch)
                pcm.push_back(s);
        std::vector<uint8_t> out;
        // Blocks of 20 ms, not a multiple of the frame size.
        const int block = c.rate / 50 * c.channels;
        // At 44100 Hz stereo a block is 882 * 2 = 1764 values, or 3528 bytes, so frames keep
        // completing in the middle of a call.
        for (size_t i = 0; i + size_t(block) <= pcm.size(); i += size_t(block))
            ASSERT_EQ(encode(pcm.data() + i, block * 2, 2 * c.channels, c.channels, out), 0);
        const std::string dir = convtest::tempDir();
        const std::string file = dir + "/tone.aac";
        convtest::writeFile(file, out.data(), out.size());
        const std::string probe = convtest::run("ffprobe -v error -show_streams '" + file + "'");
        EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
        EXPECT_NE(probe.find("profile=LC"), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=" + std::to_string(c.rate)), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=" + std::to_string(c.channels)), std::string::npos) << probe;
        int status = -1;
        auto decoded = convtest::ffmpegDecode(file, &status);
        EXPECT_EQ(status, 0);
        // Three seconds went in without a flush, so the end is missing; the two seconds needed
        // below must be there.
        ASSERT_GT(decoded.size(), size_t(c.rate * 2));
        // Measures from 0.5 s to 2 s, clear of the encoder's start-up and of the cut-off end.
        std::vector<int16_t> middle(decoded.begin() + c.rate / 2, decoded.begin() + c.rate * 2);
        EXPECT_NEAR(convtest::frequencyOf(middle, c.rate), c.freq, c.freq * 0.005);
        // The fit finds amplitude and phase itself, so the codec's delay does not count as noise.
        const double snr = convtest::snrDb(middle, c.freq, c.rate);
        EXPECT_GT(snr, 20.0) << c.rate << " Hz";
        RecordProperty("snr_" + std::to_string(c.rate), std::to_string(snr));
        std::printf("AAC %d Hz x%d: SNR %.1f dB\n", c.rate, c.channels, snr);
        // Each case needs a new handle, and the null keeps TearDown from closing this one again.
        AAC_ENC_Close(h);
        h = nullptr;
        convtest::run("rm -rf '" + dir + "'");
    }
}
