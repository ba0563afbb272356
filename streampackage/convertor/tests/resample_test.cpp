/*
 * Exercises the mono 16-bit resampler and the channel mixer. The fixture gives each test a fresh
 * state; a test sets the rates first and then passes samples through run, which wraps them in
 * PcmBlocks and keeps the result code and output block for later checks. Copying is checked sample
 * by sample, rate changes by length and tone, and refusals by their separate negative codes.
 */
#include "ConvTestUtil.h"
#include "StreamConvertor/AudioTranscode.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Orvex::StreamConvertor;

namespace {

struct Resampler : ::testing::Test
{
    ResampleState* state = nullptr;
    void SetUp() override { ASSERT_EQ(resampleCreate(&state), 0); }
    void TearDown() override { resampleDestroy(state); }

    // Room is in bytes. The input is taken by value because the block needs a writable pointer.
    // The result is cut to the length the resampler reports, so a refused call gives an empty
    // vector.
    std::vector<int16_t> run(std::vector<int16_t> in, int inRate, size_t room = 1 << 20)
    {
        std::vector<int16_t> out(room / 2);
        PcmBlock i{reinterpret_cast<uint8_t*>(in.data()), inRate, int32_t(in.size() * 2), 16, 2, 1, 0};
        PcmBlock o{reinterpret_cast<uint8_t*>(out.data()), 0, 0, 0, 0, 0, int32_t(room)};
        lastResult = resample(state, &i, &o);
        out.resize(size_t(o.length / 2));
        lastOut = o;
        return out;
    }
    int lastResult = 0;
    PcmBlock lastOut{};
};

} // namespace

TEST_F(Resampler, SameRateCopies)
{
    ASSERT_EQ(resampleSetup(state, {8000, 8000, 2}), 0);
    std::vector<int16_t> in = {1, -2, 300, -32768, 32767};
    EXPECT_EQ(run(in, 8000), in);
    EXPECT_EQ(lastOut.sampleRate, 8000);
    EXPECT_EQ(lastOut.channels, 1);
}

TEST_F(Resampler, HalvingKeepsEverySecondSampleAndTheTone)
{
    ASSERT_EQ(resampleSetup(state, {16000, 8000, 2}), 0);
    auto in = convtest::sine(440, 16000, 16000);
    auto out = run(in, 16000);
    EXPECT_EQ(out.size(), in.size() / 2);
    EXPECT_EQ(state->phase % 8000, 0);
    EXPECT_NEAR(convtest::frequencyOf(out, 8000), 440, 2);
}

TEST_F(Resampler, DoublingFiltersAndKeepsTheTone)
{
    ASSERT_EQ(resampleSetup(state, {8000, 16000, 2}), 0);
    EXPECT_EQ(state->taps[0], 0);
    EXPECT_EQ(state->taps[63], 0);
    // Symmetric taps delay every frequency equally, so the tone keeps its shape; 32 pairs cover
    // all 64 taps.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(state->taps[i], state->taps[63 - i]);
    auto out = run(convtest::sine(440, 8000, 8000), 8000);
    EXPECT_EQ(out.size(), 16000u);
    // The filter starts without earlier samples, so the first outputs are distorted; skipping 200
    // goes well past its 64 taps.
    std::vector<int16_t> settled(out.begin() + 200, out.end());
    EXPECT_NEAR(convtest::frequencyOf(settled, 16000), 440, 2);
    EXPECT_GT(convtest::snrDb(settled, 440, 16000), 25.0);
}

TEST_F(Resampler, RefusesBadInputAndShortRoom)
{
    ASSERT_EQ(resampleSetup(state, {8000, 16000, 2}), 0);
    EXPECT_EQ(resampleSetup(state, {16000, 8000, 1}), -2);
    EXPECT_EQ(state->inRate, 8000); // earlier setup kept
    EXPECT_EQ(resampleSetup(state, {-1, 8000, 2}), -1);
    // 48000 / 7 is a factor of about 6857, far above the limit of 64 that 48000 / 750 just meets.
    EXPECT_EQ(resampleSetup(state, {7, 48000, 2}), -1); // a damaged header's rate
    EXPECT_EQ(state->inRate, 8000);
    EXPECT_EQ(resampleSetup(state, {750, 48000, 2}), 0); // 64 times, the most taken
    // The 750 Hz setup was accepted and replaced the state, so the 8 kHz rates must be restored
    // before the blocks below are tried.
    ASSERT_EQ(resampleSetup(state, {8000, 16000, 2}), 0);

    int16_t samples[8] = {};
    int16_t out[64];
    PcmBlock o{reinterpret_cast<uint8_t*>(out), 0, 0, 0, 0, 0, sizeof out};
    // Each of the next blocks breaks one rule and is otherwise well formed, so every code can be
    // tied to a single cause: two channels, no data, 8-bit samples, no block.
    PcmBlock stereo{reinterpret_cast<uint8_t*>(samples), 8000, 16, 16, 4, 2, 0};
    EXPECT_EQ(resample(state, &stereo, &o), -4);
    PcmBlock empty{reinterpret_cast<uint8_t*>(samples), 8000, 0, 16, 2, 1, 0};
    EXPECT_EQ(resample(state, &empty, &o), -2);
    PcmBlock narrow{reinterpret_cast<uint8_t*>(samples), 8000, 16, 8, 1, 1, 0};
    EXPECT_EQ(resample(state, &narrow, &o), -3);
    EXPECT_EQ(resample(state, nullptr, &o), -1);

    // 100 samples doubled need about 400 bytes; 64 bytes of room are refused untouched.
    run(std::vector<int16_t>(100, 1000), 8000, 64);
    EXPECT_EQ(lastResult, -5);
    EXPECT_EQ(lastOut.length, 0);
}

TEST(ConvertChannels, StereoSumsPairsWithClipping)
{
    int16_t s[6] = {100, 200, 30000, 30000, -30000, -30000};
    // Works in place and returns the new length in bytes: 12 bytes of three pairs become 6. Pairs
    // are added, not averaged, so 100 + 200 gives 300, and 60000 is clipped to 32767.
    EXPECT_EQ(convertChannels(s, 12, 2, 1), 6);
    EXPECT_EQ(s[0], 300);
    EXPECT_EQ(s[1], 32767);
    EXPECT_EQ(s[2], -32768);
    // With equal channel counts the length comes back unchanged.
    EXPECT_EQ(convertChannels(s, 12, 1, 1), 12);
}
