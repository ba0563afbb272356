// The audio output front and the PCM output device over the null sound device: what reaches the
// device, in which pieces and formats, with catch-up resampling, volume, stereo selection, gain,
// channel choice and speech enhancement.
#include "AudioRender.h"
#include "AudioTestKit.h"
#include "PcmRender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace AudioKit;
using namespace Vidrel::Media;
namespace Null = WaveAudio::NullDevice;

namespace {

// Owns the sample bytes together with the record that describes them. The defaults give 16-bit
// mono at 8000 Hz on channel 0, with catch-up off.
struct Block
{
    Bytes bytes;
    Vidrel::DecodedAudio audio;
    Block(Bytes data, int rate = 8000, int bits = 16, int channels = 1, int channel = 0, int catchUp = 0)
        : bytes(std::move(data))
    {
        std::memset(&audio, 0, sizeof audio);
        audio.sampleRate = rate;
        audio.bitsPerSample = bits;
        audio.channels = channels;
        audio.curChannel = uint16_t(channel);
        audio.catchUp = catchUp;
    }
    // Pointer and lengths are set at each call, so the record matches the vector as it is now. The
    // returned pointer is good only while the Block lives and its bytes are not resized.
    Vidrel::DecodedAudio* ready()
    {
        audio.data = bytes.data();
        audio.capacity = audio.length = int32_t(bytes.size());
        return &audio;
    }
};

// Interleaves left and right, so one frame is 4 bytes: 300 frames make 1200 bytes.
Bytes stereo(size_t frames, int16_t left, int16_t right)
{
    std::vector<int16_t> s;
    for (size_t i = 0; i < frames; ++i)
    {
        s.push_back(left);
        s.push_back(right);
    }
    return le16(s);
}

// Sums over all outputs the null device has recorded. Bytes that are queued but not yet played
// count too, which lets the held tests measure what Write passed on.
uint64_t writtenBytes()
{
    uint64_t n = 0;
    for (const auto& w : Null::written())
        n += w.bytes.size();
    return n;
}

// The volume is remembered for the whole process, so SetUp forgets it; otherwise the result of a
// test would depend on which ran before. The device is reset on both sides of a test, so its
// settings do not leak out.
class AudioOutput : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useComponentFolder(ANCHOR_LIB);
        Null::reset();
        CPcmRender::ForgetVolume();
    }
    void TearDown() override { Null::reset(); }
    MediaKit::LogCapture log;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The PCM output device

TEST_F(AudioOutput, BlocksGoToTheDeviceInRingPiecesAndInTheirOwnFormat)
{
    CPcmRender render;
    ASSERT_EQ(render.Open(), 1);
    // 1250 samples are 2500 bytes, which the ring takes as 1024 + 1024 + 452.
    Block mono(ramp16(1250));
    EXPECT_EQ(render.Write(mono.ready()), 0);
    Block two(stereo(300, 7, -7), 8000, 16, 2);
    EXPECT_EQ(render.Write(two.ready()), 0);
    EXPECT_EQ(Null::openOutputs(), 1) << "the mono device was closed for the stereo one";

    const auto w = Null::written();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].format.channels, 1);
    EXPECT_EQ(w[0].blocks, (std::vector<uint32_t>{1024, 1024, 452}));
    EXPECT_TRUE(w[0].bytes == mono.bytes);
    EXPECT_EQ(w[1].format.channels, 2);
    // 8000 frames a second times 2 channels times 2 bytes is 32000.
    EXPECT_EQ(w[1].format.avgBytesPerSec, 32000u);
    EXPECT_TRUE(w[1].bytes == two.bytes);

    // A block without bytes is refused, not taken as a successful write of nothing.
    Block empty({});
    EXPECT_EQ(render.Write(empty.ready()), -1);
    // A device that cannot open refuses the block; the next block tries again.
    Block other(ramp16(10), 16000);
    Null::setFailOpen(true);
    EXPECT_EQ(render.Write(other.ready()), -1);
    Null::setFailOpen(false);
    EXPECT_EQ(render.Write(other.ready()), 0);
    EXPECT_EQ(render.Close(), 1);
    // The second Close finds nothing open and says so with its own code, -2.
    EXPECT_EQ(render.Close(), -2);
}

TEST_F(AudioOutput, CatchUpShortensBlocksByTheBacklogAndKeepsTheirFormat)
{
    // A held device plays nothing by itself, so everything written stays queued and the backlog is
    // exact.
    Null::setHeld(true);
    CPcmRender render;
    render.Open();
    // 16-bit mono 8000 Hz: a unit of 4000 bytes; 10000 bytes queued, none played: a backlog of 2.
    Block queued(ramp16(5000));
    ASSERT_EQ(render.Write(queued.ready()), 0);
    std::vector<int16_t> tone(800);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(8000 * std::sin(double(i) * 0.2));
    Block late(le16(tone), 8000, 16, 1, 0, 1);
    ASSERT_EQ(render.Write(late.ready()), 0);
    EXPECT_EQ(render.Backlog(), 2u);
    // Played 2 % faster: resampled to 7840 Hz.
    const size_t resampled = writtenBytes() - 10000;
    // 800 samples become about 784, or 1568 bytes; the tolerance of 4 bytes is two samples.
    EXPECT_NEAR(double(resampled), 800 * 2 * 7840.0 / 8000, 4.0);
    const Bytes played = Null::written()[0].bytes;
    const std::vector<int16_t> out = samples(Bytes(played.begin() + 10000, played.end()));
    // The first outputs still lean on the empty history of the resampler, so the comparison starts
    // at the third.
    for (size_t k = 2; k < out.size(); ++k)
    {
        // For k = 49 this gives 49 * 8000 / 7840 - 1 = 49, so output 49 is compared with input
        // sample 49.
        const double t = double(k) * 8000 / 7840 - 1; // one input sample late
        EXPECT_NEAR(out[k], 8000 * std::sin(t * 0.2), 160) << k;
    }

    // Stereo stays stereo: each channel resampled on its own.
    CPcmRender two;
    two.Open();
    // 5000 stereo frames are 20000 bytes. At 32000 bytes a second a unit is 8000 bytes, which
    // again makes a backlog of 2.
    Block queuedStereo(stereo(5000, 1, 1), 8000, 16, 2);
    ASSERT_EQ(two.Write(queuedStereo.ready()), 0);
    Block lateStereo(stereo(400, 1000, -1000), 8000, 16, 2, 0, 1);
    ASSERT_EQ(two.Write(lateStereo.ready()), 0);
    const auto w = Null::written().back();
    // The second renderer's output is the latest record; its first 20000 bytes are the queued
    // block and are skipped.
    const std::vector<int16_t> s = samples(Bytes(w.bytes.begin() + 20000, w.bytes.end()));
    // 400 frames shrink to about 392, so fewer than 800 values show that the block really was
    // resampled.
    ASSERT_LT(s.size(), 800u);
    ASSERT_EQ(s.size() % 2, 0u);
    // Skips the first two frames, then checks whole frames. Both sides hold constant values, so
    // any mixing of left and right would show as a value other than 1000 or -1000.
    for (size_t i = 4; i < s.size(); i += 2)
    {
        EXPECT_EQ(s[i], 1000) << i;
        EXPECT_EQ(s[i + 1], -1000) << i;
    }
}

TEST_F(AudioOutput, CatchUpLeavesEightBitBlocksAndDropsBlocksFarBehind)
{
    Null::setHeld(true);
    CPcmRender eight;
    eight.Open();
    // 5000 bytes are more than half a second at 8000 bytes a second, a delay at which a 16-bit
    // block would have been shortened.
    Block queued(Bytes(5000, 0x80), 8000, 8);
    ASSERT_EQ(eight.Write(queued.ready()), 0);
    Block late(Bytes(300, 0x90), 8000, 8, 1, 0, 1);
    ASSERT_EQ(eight.Write(late.ready()), 0);
    EXPECT_EQ(writtenBytes(), 5300u) << "8-bit blocks are never resampled";

    Null::reset();
    Null::setHeld(true);
    CPcmRender far;
    far.Open();
    // 100 units of 4000 bytes behind: the target rate is 0.
    Block lots(ramp16(200000));
    // 400000 bytes take 391 pieces of 1024, which still fit the ring of 400, so nothing of this
    // block is dropped.
    ASSERT_EQ(far.Write(lots.ready()), 0);
    Block dropped(ramp16(400), 8000, 16, 1, 0, 1);
    // Dropping a block that is too late counts as success: Write returns 0 and the byte count
    // stays at 400000.
    ASSERT_EQ(far.Write(dropped.ready()), 0);
    EXPECT_EQ(far.Backlog(), 100u);
    EXPECT_EQ(writtenBytes(), 400000u);
    // Caught up: the next block plays as it is.
    Null::play(400000);
    ASSERT_EQ(far.Write(dropped.ready()), 0);
    EXPECT_EQ(far.Backlog(), 0u);
    EXPECT_EQ(writtenBytes(), 400800u);
}

TEST_F(AudioOutput, TheResamplerInterpolatesAndStartsAfreshAfterEqualRates)
{
    CPcmResample r;
    // Without Setup there is no source format to work from, so the call is refused before the null
    // data matters.
    ASSERT_EQ(r.Resample(8000, nullptr, 0), -1) << "no core before set-up";
    ASSERT_EQ(r.Setup(8000, 16, 1), 1);
    const Bytes in = ramp16(100, -3000, 60);
    ASSERT_EQ(r.Resample(8000, in.data(), int(in.size())), 1);
    // Equal rates hand the input through unchanged.
    EXPECT_TRUE(Bytes(r.Output(), r.Output() + r.OutputLength()) == in);
    // Doubling the rate: every other sample lies halfway, one input sample late, on the ramp.
    ASSERT_EQ(r.Resample(16000, in.data(), int(in.size())), 1);
    const std::vector<int16_t> out = samples(Bytes(r.Output(), r.Output() + r.OutputLength()));
    ASSERT_EQ(out.size(), 200u);
    EXPECT_EQ(out[0], 0) << "the stored samples were cleared";
    // Output k stands for input position k / 2 - 1. For k = 4 that is input 1, -3000 + 60 = -2940;
    // for k = 5 it is halfway to the next, -2910.
    for (size_t k = 4; k < out.size(); ++k)
        EXPECT_NEAR(out[k], -3000 + 30 * (int(k) - 2), 1) << k;
}

TEST_F(AudioOutput, VolumeKeepsTheBalanceAndIsRememberedForTheProcess)
{
    // The low word is the left side and the high word the right. In the first case left 0xFFFF
    // becomes 0x8000, and right 0x7FFF scales to 16383.75, expected as 0x4000. In the third the
    // louder side already has the wanted volume, so nothing moves. With both sides at zero there
    // is no balance to keep, and both take the volume.
    const struct
    {
        uint32_t device;
        int volume;
        uint32_t after;
    } cases[] = {
        {0x7FFFFFFF, 0x8000, 0x40008000}, // the louder side takes the volume, the other keeps its share
        {0x0000FFFF, 0x8000, 0x00008000}, // a silent side stays silent
        {0x80004000, 0x8000, 0x80004000},
        {0x00000000, 0x1234, 0x12341234},
    };
    for (const auto& c : cases)
    {
        // Drops the volume remembered from the case before, so each case starts from the device's
        // own setting.
        CPcmRender::ForgetVolume();
        Null::setVolume(c.device);
        CPcmRender render;
        EXPECT_EQ(render.SetVolume(c.volume), 1);
        EXPECT_EQ(Null::volume(), c.after) << std::hex << c.device;
        EXPECT_EQ(render.GetVolume(), c.volume);
    }
    // Remembered: no device is needed to read it back, on any renderer.
    CPcmRender render;
    ASSERT_EQ(render.SetVolume(1000), 1);
    Null::setFailOpen(true);
    // A renderer made on the spot, while no device can open, can only get 1000 from the value
    // shared by the process.
    EXPECT_EQ(CPcmRender().GetVolume(), 1000);
    EXPECT_EQ(render.SetVolume(2000), 0);
    EXPECT_EQ(render.GetVolume(), 1000) << "a volume that was not set is not remembered";
    CPcmRender::ForgetVolume();
    // With nothing remembered and no device to ask, the answer is 0.
    EXPECT_EQ(render.GetVolume(), 0);
    Null::setFailOpen(false);
    Null::setVolume(0x33330000);
    EXPECT_EQ(render.GetVolume(), 0x3333) << "the right side when the left is silent";
}

TEST_F(AudioOutput, PauseOneDiscardsWhatIsQueuedAndAFullRingDropsPieces)
{
    Null::setHeld(true);
    CPcmRender render;
    render.Open();
    // Bounds how long Write waits for a free ring block, which keeps the full-ring step below
    // short.
    render.SetBlockWait(20);
    // 16-bit mono at 1000 Hz: a catch-up unit of 500 bytes.
    Block b(ramp16(1500), 1000);
    ASSERT_EQ(render.Write(b.ready()), 0);
    EXPECT_EQ(render.Pause(0), 1);
    // 3000 bytes were queued and 1000 are now played; the 2000 left are 4 units of 500. The 20
    // bytes of the probe are too few to add a unit.
    Null::play(1000);
    Block probe(ramp16(10), 1000, 16, 1, 0, 1);
    ASSERT_EQ(render.Write(probe.ready()), 0);
    EXPECT_EQ(render.Backlog(), 4u) << "what was queued before the pause still waits to play";
    // The argument decides the kind of pause: 0 above kept the queue, 1 empties it.
    EXPECT_EQ(render.Pause(1), 1);
    ASSERT_EQ(render.Write(probe.ready()), 0);
    EXPECT_EQ(render.Backlog(), 0u) << "discarded";

    // 400 blocks fill the ring; a piece more waits, then is dropped.
    Null::reset();
    Null::setHeld(true);
    // 400 * 512 samples of 2 bytes fill exactly 400 pieces of 1024 bytes.
    Block fill(ramp16(400 * 512));
    ASSERT_EQ(render.Write(fill.ready()), 0);
    Block more(ramp16(512));
    // Write returns 0 although its piece is dropped, so only the byte count tells the loss.
    ASSERT_EQ(render.Write(more.ready()), 0);
    EXPECT_EQ(writtenBytes(), 400u * 1024);
    // Playing one piece frees one ring block, and the next write of the same size gets through.
    Null::play(1024);
    ASSERT_EQ(render.Write(more.ready()), 0);
    EXPECT_EQ(writtenBytes(), 401u * 1024);
}

// ---------------------------------------------------------------------------------------------
// The output front

TEST_F(AudioOutput, TheFrontOpensOnceAndMakesAChannelsRendererAtItsFirstBlock)
{
    // Until Open is called, blocks and volume calls are refused with -1.
    CAudioRender front;
    Block b(ramp16(100));
    EXPECT_EQ(front.OpenChannel(b.ready()), -1) << "closed";
    EXPECT_EQ(front.GetAudioVolume(), -1);
    EXPECT_TRUE(log.contains("2 AudioRender.cpp")) << log.text();
    EXPECT_TRUE(log.contains("m_pRender[MAIN_AUDIO_RENDER] is null"));
    EXPECT_EQ(front.SetAudioVolume(100), -1);

    ASSERT_EQ(front.Open(), 0);
    // Opening twice is not an error: the call returns 0 again and leaves a message in the log.
    EXPECT_EQ(front.Open(), 0);
    EXPECT_TRUE(log.contains("SF_NULL != m_pRender[MAIN_AUDIO_RENDER]"));
    // Valid channels run from 0 to 9, so 10 is the first one past the end and 9 the last that
    // works.
    Block ten(ramp16(100), 8000, 16, 1, 10), nine(ramp16(100), 8000, 16, 1, 9);
    EXPECT_EQ(front.OpenChannel(ten.ready()), -1);
    EXPECT_TRUE(log.contains("nChannelID < 0 || nChannelID >= MAX_AUDIO_RENDER"));
    // Open alone makes no renderer for channel 9; its first block does.
    EXPECT_EQ(front.Renderer(9), nullptr);
    EXPECT_EQ(front.OpenChannel(nine.ready()), 0);
    EXPECT_NE(front.Renderer(9), nullptr);
    EXPECT_EQ(front.GetChannelState(9), 0);
    EXPECT_EQ(front.GetChannelState(10), -1);
    EXPECT_EQ(Null::openOutputs(), 1) << "channel 9's own device";

    // The front reports success as 0, whereas SetVolume of CPcmRender reports it as 1.
    EXPECT_EQ(front.SetAudioVolume(0x8000), 0);
    EXPECT_EQ(front.GetAudioVolume(), 0x8000);
    EXPECT_EQ(front.Close(), 0);
    // Closing the front also closes the device that channel 9 opened for itself.
    EXPECT_EQ(Null::openOutputs(), 0);
    EXPECT_EQ(front.OpenChannel(b.ready()), -1);
}

TEST_F(AudioOutput, EachBlockIsSelectedAdjustedAndMutedBeforeItPlays)
{
    const struct
    {
        const char* what;
        // left and right are on/off flags. The coefficient is a change in percent: 0 leaves the
        // samples alone, 100 doubles them and -50 halves them.
        int channels, bits, left, right, coefficient, chosen;
        // A cleared side takes the other side's samples; with both cleared the block is silence,
        // which is 0 in 16 bits and 0x80 in 8 bits. Gain clips and cuts toward zero: 20000 doubled
        // stops at 32767, and 7 halved is 3. 8-bit samples are scaled about 0x80, so 0xC0 is +64,
        // doubles to +128 and stops at 0xFF.
        Bytes in, out;
    } cases[] = {
        {"right cleared", 2, 16, 1, 0, 0, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 1, 2, 5, 6, 5, 6}},
        {"left cleared", 2, 16, 0, 1, 0, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {3, 4, 3, 4, 7, 8, 7, 8}},
        {"both cleared", 2, 16, 0, 0, 0, 1, {1, 2, 3, 4}, {0, 0, 0, 0}},
        {"both cleared, 8-bit", 2, 8, 0, 0, 0, 1, {1, 2, 3, 4}, {0x80, 0x80, 0x80, 0x80}},
        {"mono keeps both", 1, 16, 1, 0, 0, 1, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"doubled", 1, 16, 1, 1, 100, 1, le16({20000, -20000, 7}), le16({32767, -32768, 14})},
        {"halved", 1, 16, 1, 1, -50, 1, le16({7, -7}), le16({3, -3})},
        {"doubled, 8-bit", 1, 8, 1, 1, 100, 1, {0xC0, 0x40, 0x81}, {0xFF, 0x00, 0x82}},
        {"not chosen", 1, 16, 1, 1, 0, 0, {1, 2, 3, 4}, {0, 0, 0, 0}},
        {"not chosen, 8-bit", 1, 8, 1, 1, 0, 0, {1, 2}, {0x80, 0x80}},
    };
    for (const auto& c : cases)
    {
        // Clears the record of the previous case, so the single output expected below belongs to
        // this one.
        Null::reset();
        CAudioRender front;
        ASSERT_EQ(front.Open(), 0);
        // Side 0 is left and side 1 is right.
        EXPECT_EQ(front.EnableAudioChannel(0, c.left), 1);
        EXPECT_EQ(front.EnableAudioChannel(1, c.right), 1);
        EXPECT_EQ(front.SetAdjustWaveAudioCoefficient(c.coefficient), 0);
        EXPECT_EQ(front.ChooseAudio(0, c.chosen), 1);
        Block b(c.in, 8000, c.bits, c.channels);
        ASSERT_EQ(front.OpenChannel(b.ready()), 0) << c.what;
        const auto w = Null::written();
        ASSERT_EQ(w.size(), 1u) << c.what;
        EXPECT_TRUE(w[0].bytes == c.out) << c.what;
    }
    // A sample size of 24 bits with no data returns 0.
    EXPECT_EQ(AdjustWaveAudio(24, nullptr, 0, 100), 0);
}

TEST_F(AudioOutput, ChannelChoicesOutliveCloseAndStereoFlagsDoNot)
{
    CAudioRender front;
    ASSERT_EQ(front.Open(), 0);
    // Made before channel 1 has had any block: the choice is kept apart from the channel's
    // renderer.
    EXPECT_EQ(front.ChooseAudio(1, 0), 1);
    int chosen = -1;
    EXPECT_EQ(front.GetAudioChooseState(1, &chosen), 1);
    EXPECT_EQ(chosen, 0);
    EXPECT_EQ(front.GetAudioChooseState(0, &chosen), 1);
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(front.ChooseAudio(10, 0), 0);
    EXPECT_EQ(front.GetAudioChooseState(-1, &chosen), 0);
    // The index here is a stereo side, 0 or 1, not a channel number, so 2 is refused.
    EXPECT_EQ(front.EnableAudioChannel(2, 0), 0);
    EXPECT_TRUE(log.contains("nChnNum < 0 || nChnNum > 1"));
    EXPECT_EQ(front.EnableAudioChannel(1, 0), 1);

    const Bytes pair = {1, 2, 3, 4};
    Block zero(pair, 8000, 16, 2, 0), one(pair, 8000, 16, 2, 1);
    ASSERT_EQ(front.OpenChannel(zero.ready()), 0);
    ASSERT_EQ(front.OpenChannel(one.ready()), 0);
    auto w = Null::written();
    // Each channel has its own output, recorded in the order of the first blocks: channel 0, then
    // channel 1.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_TRUE(w[0].bytes == (Bytes{1, 2, 1, 2})) << "right side cleared";
    EXPECT_TRUE(w[1].bytes == (Bytes{0, 0, 0, 0})) << "channel 1 plays silence";

    front.Close();
    ASSERT_EQ(front.Open(), 0);
    Null::reset();
    // New blocks start from pair again, whatever the first round did to the samples of the old
    // ones.
    Block zero2(pair, 8000, 16, 2, 0), one2(pair, 8000, 16, 2, 1);
    ASSERT_EQ(front.OpenChannel(zero2.ready()), 0);
    ASSERT_EQ(front.OpenChannel(one2.ready()), 0);
    w = Null::written();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_TRUE(w[0].bytes == pair) << "both sides heard again";
    EXPECT_TRUE(w[1].bytes == (Bytes{0, 0, 0, 0})) << "channel 1 still not chosen";
}

TEST_F(AudioOutput, SpeechEnhancementFollowsItsMode)
{
    CAudioRender front;
    ASSERT_EQ(front.Open(), 0);
    const Bytes quietAndLoud = le16({100, 200, 300, 1000, -100, -200, -300, -1000});
    // One front runs through the modes in this order, so the changes from 2 to 3 and from 3 to 0
    // are tested too. Mode 2 silences 100 but keeps 200; mode 3 silences 200 as well and keeps
    // 300. Modes -1 and 0 leave the samples as they are.
    const struct
    {
        int mode;
        Bytes out;
    } modes[] = {
        {-1, quietAndLoud},
        {2, le16({0, 200, 300, 1000, 0, -200, -300, -1000})},  // the enhancer's gate below 128
        {3, le16({0, 0, 300, 1000, 0, 0, -300, -1000})},       // a new context for the new mode
        {0, quietAndLoud},
    };
    for (const auto& m : modes)
    {
        Null::reset();
        EXPECT_EQ(front.SetSEnhanceMode(m.mode), 1);
        Block b(quietAndLoud);
        ASSERT_EQ(front.OpenChannel(b.ready()), 0);
        const auto w = Null::written();
        ASSERT_FALSE(w.empty());
        EXPECT_TRUE(w.back().bytes == m.out) << "mode " << m.mode;
    }
}
