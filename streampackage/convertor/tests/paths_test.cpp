/*
 * Drives the four audio paths, to Layer II, AAC, PCM and A-law, with generated tones or silence.
 * Each path is created, then opened with its format, then fed frame by frame. Two calling styles
 * must not be mixed up: the Layer II and A-law paths return 1 for success and hand back a pointer
 * and a length, while the AAC and PCM paths return 0 and write into the caller's buffer. Lossy
 * output is decoded again and judged by frequency and signal-to-noise ratio, since its exact bytes
 * are no useful measure. ffmpeg and ffprobe must be runnable for the Layer II and AAC tone checks.
 */
#include "ConvTestUtil.h"
#include "StreamConvertor/AudioTranscode.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Orvex::StreamConvertor;

namespace {

// The encoder takes its input length in bytes, hence the doubling, and yields one byte per sample.
// The output is therefore sized from the sample count, and the reported length is not needed.
std::vector<uint8_t> toAlaw(const std::vector<int16_t>& pcm)
{
    std::vector<uint8_t> out(pcm.size());
    int n = 0;
    alawEncode(pcm.data(), out.data(), int(pcm.size() * 2), &n);
    return out;
}

// Body and data both point at the caller's bytes and nothing is copied, so the buffer has to
// outlive the convert call that reads the frame.
SP_FrameInfo audioFrame(int32_t type, uint8_t* data, int length, int rate, int bits = 16, int channels = 1)
{
    SP_FrameInfo f{};
    f.frameType = 2;
    f.encodeType = type;
    f.frameBody = f.frameData = data;
    f.frameBodyLen = f.frameDataLen = length;
    f.samplesPerSec = rate;
    f.bitsPerSample = bits;
    f.channels = channels;
    return f;
}

} // namespace

// A-law 8 kHz in 20 ms frames to Layer II at 16 kHz: nothing until more than one 1152-sample block waits,
// then frames that ffmpeg decodes back to the tone.
TEST(AudioToMpeg2, AlawToneBecomesLayerTwo)
{
    CAudioToMpeg2 path;
    ASSERT_EQ(path.create(), 1);
    ASSERT_EQ(path.open(kAudioG711A, 8000, 16, 1, 16000), 1);
    auto alaw = toAlaw(convtest::sine(500, 8000, 8000 * 3));
    std::vector<uint8_t> mp2;
    for (size_t i = 0; i + 160 <= alaw.size(); i += 160) {
        const uint8_t* out = nullptr;
        // Starting from -1 lets the check on the first pass prove that convert really writes a 0.
        // The first 160 samples become 320 at 16 kHz, far below 1152; four frames give 1280, the
        // first total above it.
        int n = -1;
        ASSERT_EQ(path.convert(alaw.data() + i, 160, &out, &n), 1);
        if (i == 0) {
            EXPECT_EQ(n, 0);
        }
        mp2.insert(mp2.end(), out, out + n);
    }
    ASSERT_FALSE(mp2.empty());
    const std::string dir = convtest::tempDir();
    const std::string file = dir + "/tone.mp2";
    convtest::writeFile(file, mp2.data(), mp2.size());
    const std::string probe = convtest::run("ffprobe -v error -show_streams '" + file + "'");
    EXPECT_NE(probe.find("codec_name=mp2"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=16000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("bit_rate=32000"), std::string::npos) << probe;
    int status = -1;
    auto decoded = convtest::ffmpegDecode(file, &status);
    EXPECT_EQ(status, 0);
    // Three seconds at 16 kHz are about 48000 samples. This has to be an ASSERT, because the
    // iterators below reach sample 32000 and would run past the end of a shorter result.
    ASSERT_GT(decoded.size(), 32000u);
    // Half a second is dropped at the start, so that the codec's delay and settling do not count
    // against the signal-to-noise ratio; 1.5 seconds remain to measure.
    std::vector<int16_t> middle(decoded.begin() + 8000, decoded.begin() + 32000);
    EXPECT_NEAR(convtest::frequencyOf(middle, 16000), 500, 2.5);
    const double snr = convtest::snrDb(middle, 500, 16000);
    std::printf("MP2 via A-law: SNR %.1f dB\n", snr);
    EXPECT_GT(snr, 25.0);
    convtest::run("rm -rf '" + dir + "'");

    // MPEG audio passes through untouched.
    CAudioToMpeg2 pass;
    ASSERT_EQ(pass.create(), 1);
    ASSERT_EQ(pass.open(kAudioMpeg, 16000, 16, 1, 16000), 1);
    const uint8_t frame[4] = {0xFF, 0xF4, 1, 2};
    const uint8_t* out = nullptr;
    int n = 0;
    ASSERT_EQ(pass.convert(frame, 4, &out, &n), 1);
    // Comparing pointers, not contents, pins down that passing through makes no copy: the result
    // is the caller's own buffer and lives no longer than that.
    EXPECT_EQ(out, frame);
    EXPECT_EQ(n, 4);
}

// Opening succeeds even for a type or channel count the path cannot handle. The refusal comes from
// convert as -1, so a caller can't take a good open as proof of support.
TEST(AudioToMpeg2, RefusesStereoAndUnknownTypes)
{
    CAudioToMpeg2 path;
    ASSERT_EQ(path.create(), 1);
    ASSERT_EQ(path.open(kAudioAac, 8000, 16, 1, 16000), 1);
    uint8_t data[160] = {};
    const uint8_t* out = nullptr;
    int n = 0;
    EXPECT_EQ(path.convert(data, 160, &out, &n), -1);
    CAudioToMpeg2 stereo;
    ASSERT_EQ(stereo.create(), 1);
    ASSERT_EQ(stereo.open(kAudioPcm16, 8000, 16, 2, 16000), 1);
    EXPECT_EQ(stereo.convert(data, 160, &out, &n), -1); // the resampler takes mono only
}

TEST(AudioToAac, G711FramesBecomeAdtsAndAacPassesThrough)
{
    CAudioToAac path;
    SP_FrameInfo dummy = audioFrame(kAudioG711U, nullptr, 0, 8000);
    uint8_t out[4096];
    int n = sizeof out;
    EXPECT_EQ(path.convert(&dummy, out, &n), -1); // not created
    ASSERT_EQ(path.create(), 0);
    ASSERT_EQ(path.open({8000, 1, 16000, 0}), 0);
    auto pcm = convtest::sine(440, 8000, 8000 * 3);
    std::vector<uint8_t> ulaw(pcm.size());
    int len = 0;
    ulawEncode(pcm.data(), ulaw.data(), int(pcm.size() * 2), &len);
    std::vector<uint8_t> aac;
    // An AAC frame takes 1024 samples, so 320-sample inputs must be gathered: three make 960, the
    // fourth 1280. Calls that complete no frame still have to return 0.
    for (size_t i = 0; i + 320 <= ulaw.size(); i += 320) {
        SP_FrameInfo f = audioFrame(kAudioG711U, ulaw.data() + i, 320, 8000);
        // The length carries the room in and the bytes written out. Without this reset, the next
        // call would take the previous output length as its room.
        n = sizeof out;
        ASSERT_EQ(path.convert(&f, out, &n), 0);
        aac.insert(aac.end(), out, out + n);
    }
    const std::string dir = convtest::tempDir();
    convtest::writeFile(dir + "/a.aac", aac.data(), aac.size());
    auto decoded = convtest::ffmpegDecode(dir + "/a.aac");
    ASSERT_GT(decoded.size(), 16000u);
    std::vector<int16_t> middle(decoded.begin() + 4000, decoded.begin() + 16000);
    EXPECT_NEAR(convtest::frequencyOf(middle, 8000), 440, 2.2);
    EXPECT_GT(convtest::snrDb(middle, 440, 8000), 20.0);
    convtest::run("rm -rf '" + dir + "'");

    uint8_t adts[9] = {0xFF, 0xF1, 0x60, 0x40, 0x01, 0x3F, 0xFC, 7, 8};
    SP_FrameInfo f = audioFrame(kAudioAac, adts, 9, 8000);
    n = sizeof out;
    ASSERT_EQ(path.convert(&f, out, &n), 0);
    EXPECT_EQ(n, 9);
    // Here passing through copies into the caller's buffer, unlike the Layer II path, which
    // returns the input pointer.
    EXPECT_EQ(std::memcmp(out, adts, 9), 0);
    // Output room below one frame's worth when a frame completes is refused, not overrun.
    std::vector<uint8_t> g(2048, 0xD5);
    // 2048 samples are two whole AAC frames, so at least one completes during this call, however
    // many samples the tone left waiting. That forces the path to face the 16-byte room.
    SP_FrameInfo big = audioFrame(kAudioG711U, g.data(), 2048, 8000);
    n = 16;
    EXPECT_LT(path.convert(&big, out, &n), 0);
    EXPECT_EQ(n, 0);
}

// 8-bit PCM is unsigned: 128 is silence, and it converts instead of being refused.
TEST(AudioToPcm, EightBitAndRateChanges)
{
    // Sizes in are bytes, sizes out are samples. For example, 640 bytes of 16-bit PCM are 320
    // samples, halved to 160 by going from 16 to 8 kHz, while 160 A-law bytes are 160 samples,
    // doubled to 320.
    struct Case { int32_t type; int bits; int rate; int outRate; size_t inBytes; size_t outSamples; };
    for (const Case c : {Case{kAudioPcm8, 8, 8000, 8000, 160, 160}, Case{kAudioPcm16, 16, 16000, 8000, 640, 160},
                         Case{kAudioG711A, 16, 8000, 16000, 160, 320}}) {
        CAudioToPcm path;
        ASSERT_EQ(path.create(), 0);
        ASSERT_EQ(path.open({c.rate, c.outRate, c.bits, 1}), 0);
        // Each format has its own silent byte: 128 for unsigned 8-bit, 0xD5 for A-law, 0 for
        // 16-bit PCM.
        std::vector<uint8_t> in(c.inBytes, c.type == kAudioPcm8 ? 128 : (c.type == kAudioG711A ? 0xD5 : 0));
        SP_FrameInfo f = audioFrame(c.type, in.data(), int(in.size()), c.rate, c.bits);
        std::vector<int16_t> out(4096);
        int n = int(out.size() * 2);
        ASSERT_EQ(path.convert(&f, reinterpret_cast<uint8_t*>(out.data()), &n), 0) << c.type;
        EXPECT_EQ(size_t(n), c.outSamples * 2) << c.type;
        // A-law has no code for zero; 0xD5 decodes to 8, which is why the limit is 8 and not 0.
        for (int i = 0; i < n / 2; ++i)
            ASSERT_LE(std::abs(out[size_t(i)]), 8) << c.type << " sample " << i;
    }
    // The conversion is (value - 128) * 256, so the top end is 127 * 256 = 32512 and does not
    // reach 32767.
    EXPECT_EQ(pcm8ToPcm16(0), -32768);
    EXPECT_EQ(pcm8ToPcm16(255), 32512);
}

TEST(AudioToG711A, PcmAt16kBecomesAlawAt8k)
{
    CAudioToG711A path;
    ASSERT_EQ(path.create(), 1);
    ASSERT_EQ(path.open(kAudioPcm16, 16000, 16, 1, 8000), 1);
    auto pcm = convtest::sine(440, 16000, 16000);
    std::vector<int16_t> back;
    // One path object takes the whole tone in 20 ms pieces, so a break at the piece borders would
    // show up in the ratio measured below.
    for (size_t i = 0; i + 320 <= pcm.size(); i += 320) {
        const uint8_t* out = nullptr;
        int n = 0;
        ASSERT_EQ(path.convert(reinterpret_cast<const uint8_t*>(pcm.data() + i), 640, &out, &n), 1);
        // Each 640-byte piece is 320 samples, halved to 160 A-law bytes at once with nothing held
        // back. The decode buffer below relies on exactly this count.
        ASSERT_EQ(n, 160);
        std::vector<int16_t> dec(160);
        int dn = 0;
        alawDecode(out, dec.data(), n, &dn);
        back.insert(back.end(), dec.begin(), dec.end());
    }
    EXPECT_NEAR(convtest::frequencyOf(back, 8000), 440, 2);
    EXPECT_GT(convtest::snrDb(back, 440, 8000), 25.0);
    const uint8_t* out = nullptr;
    int n = 0;
    CAudioToG711A aac;
    ASSERT_EQ(aac.create(), 1);
    ASSERT_EQ(aac.open(kAudioAac, 8000, 16, 1, 8000), 1);
    EXPECT_EQ(aac.convert(reinterpret_cast<const uint8_t*>(pcm.data()), 64, &out, &n), -1);
}
