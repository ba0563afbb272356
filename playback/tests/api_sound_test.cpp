// Which ports are heard: one alone or several together, their volume and channels, and the
// library's one sound capture, through the exports of a library with the sound doubles.
#include "ApiKit.h"
#include "DoublesHook.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using namespace ApiKit;

namespace {

// The sound output of a port; its graph is made when the port has none.
PlayKit::FakeAudioRender* output(int port)
{
    // The result is ignored because the call is made only for its effect on the port. A port that
    // still has no doubles shows up below as a null return, so callers assert on the pointer
    // before they use it.
    PLAY_SetDecCBStream(port, 3);
    PlayKit::PortDoubles d = {};
    return VidrelDoubles_Port(port, &d) ? d.audioRender : nullptr;
}

// Ports with their sound outputs; afterwards every port is free, without a graph, and no port is
// heard.
class Sound : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Not checked: a test may have stopped the sound already, and stopping when nothing is
        // heard returns 0.
        PLAY_StopSound();
        // The range covers the ports this fixture's tests play or open, 70 to 77. A test that uses
        // another port has to widen it, or its state leaks into the next test.
        for (int port = 70; port < 78; ++port)
        {
            PLAY_StopSoundShare(port);
            // Closing a port that is not open returns 0, so each port is opened first to let the
            // close below be expected to succeed.
            PLAY_OpenStream(port, nullptr, 0, 1 << 20);
            EXPECT_EQ(PLAY_CloseStream(port), 1);
        }
        // The exclusive sound is refused while a port is still in the shared sound, so success
        // here proves that all of them have left.
        EXPECT_EQ(PLAY_PlaySound(77), 1) << "no port left in the shared sound";
        EXPECT_EQ(PLAY_StopSound(), 1);
    }
};

} // namespace

TEST_F(Sound, OnePortIsHeardAloneOrSeveralTogether)
{
    PlayKit::FakeAudioRender* a = output(70);
    PlayKit::FakeAudioRender* b = output(71);
    ASSERT_TRUE(a && b);
    LogTail log;
    // Alone: the sound moves from port to port.
    ASSERT_EQ(PLAY_PlaySound(70), 1);
    EXPECT_TRUE(a->opened);
    // No stop comes in between: starting 71 is itself what closes the output of 70.
    ASSERT_EQ(PLAY_PlaySound(71), 1);
    EXPECT_FALSE(a->opened);
    EXPECT_TRUE(b->opened);
    EXPECT_EQ(PLAY_PlaySoundShare(72), 0);
    EXPECT_EQ(PLAY_StopSoundShare(600), 0);
    // One line for each of the two calls above: port 600 is also turned down for the sound mode,
    // not for its number.
    EXPECT_EQ(log.count("now is sound mode."), 2u);
    EXPECT_EQ(PLAY_StopSound(), 1);
    EXPECT_FALSE(b->opened);
    // A fresh tail, so that only the line of the second stop is counted.
    LogTail quiet;
    EXPECT_EQ(PLAY_StopSound(), 0);
    EXPECT_EQ(quiet.lines().size(), 1u) << quiet.text();

    // Together: ports join once and leave one by one.
    ASSERT_EQ(PLAY_PlaySoundShare(70), 1);
    // Joining twice succeeds but adds nothing: the single stop of port 70 further down takes it
    // out, and the next one returns 0.
    ASSERT_EQ(PLAY_PlaySoundShare(70), 1);
    EXPECT_TRUE(log.contains("port is already included.port:70"));
    ASSERT_EQ(PLAY_PlaySoundShare(71), 1);
    EXPECT_TRUE(a->opened && b->opened);
    EXPECT_EQ(PLAY_PlaySound(72), 0);
    EXPECT_EQ(PLAY_StopSound(), 0);
    // The mirror of the exclusive case: starting and stopping the exclusive sound are both refused
    // while ports share it.
    EXPECT_EQ(log.count("now is sharesound mode."), 2u);
    EXPECT_EQ(PLAY_StopSoundShare(72), 0);
    EXPECT_TRUE(log.contains("port is not included.port:72"));
    EXPECT_EQ(PLAY_StopSoundShare(70), 1);
    EXPECT_FALSE(a->opened);
    EXPECT_EQ(PLAY_StopSoundShare(70), 0);
    // Closing a port takes it out of the shared sound: the exclusive sound may start again.
    ASSERT_EQ(PLAY_OpenStream(71, nullptr, 0, 1 << 20), 1);
    ASSERT_EQ(PLAY_CloseStream(71), 1);
    // Succeeds only because both members are gone, 70 by its own stop and 71 by the close.
    EXPECT_EQ(PLAY_PlaySound(72), 1);
}

TEST_F(Sound, ClosingThePortHeardAloneKeepsItsSoundUntilStopped)
{
    ASSERT_EQ(PLAY_OpenStream(73, nullptr, 0, 1 << 20), 1);
    ASSERT_EQ(PLAY_PlaySound(73), 1);
    ASSERT_EQ(PLAY_CloseStream(73), 1);
    // Port 73 is closed, yet the exclusive mode still holds and keeps the shared sound out until
    // PLAY_StopSound ends it.
    EXPECT_EQ(PLAY_PlaySoundShare(70), 0);
    EXPECT_EQ(PLAY_StopSound(), 1);
    EXPECT_EQ(PLAY_PlaySoundShare(70), 1);
    EXPECT_EQ(PLAY_StopSoundShare(70), 1);
}

TEST_F(Sound, VolumeAndChannelsOfTheOutputs)
{
    PlayKit::FakeAudioRender* a = output(75);
    ASSERT_TRUE(a && output(76));
    // Never heard: no volume to set or read.
    EXPECT_EQ(PLAY_SetVolume(75, 0x1000), 0);
    // A port without a volume reads as 0xFFFF, whereas port 512 below reads as 0.
    EXPECT_EQ(PLAY_GetVolume(75), 0xFFFF);
    ASSERT_EQ(PLAY_PlaySoundShare(75), 1);
    ASSERT_EQ(PLAY_PlaySoundShare(76), 1);
    ASSERT_EQ(PLAY_SetVolume(75, 0x1234), 1);
    EXPECT_EQ(PLAY_GetVolume(76), 0x1234) << "one volume for the process";
    EXPECT_EQ(PLAY_GetVolume(512), 0);

    const struct
    {
        const char* name;
        int channel, flag, result;
    } channels[] = {{"left", 0, 1, 1}, {"right", 1, 0, 1}, {"third", 2, 1, 0}, {"negative", -1, 1, 0}};
    for (const auto& c : channels)
        EXPECT_EQ(PLAY_EnableAudioChannel(75, c.channel, c.flag), c.result) << c.name;
    // The double shows that the flag for channel 0 got through to the output.
    EXPECT_EQ(a->channelEnabled[0], 1);
    const struct
    {
        // Tracks 0 to 9 exist; 10 and -1 are the nearest values outside.
        int track, result;
    } tracks[] = {{0, 1}, {9, 1}, {10, 0}, {-1, 0}};
    for (const auto& t : tracks)
    {
        EXPECT_EQ(PLAY_ChooseAudio(75, t.track, 1), t.result) << t.track;
        // Starts at a value the call does not give, so a 1 below must have been written by it.
        int chosen = -1;
        EXPECT_EQ(PLAY_GetAudioChooseState(75, t.track, &chosen), t.result) << t.track;
        if (t.result)
        {
            EXPECT_EQ(chosen, 1);
        }
    }
    EXPECT_EQ(PLAY_GetAudioChooseState(75, 0, nullptr), 0);
    EXPECT_EQ(PLAY_AdjustWaveAudio(75, 3), 1);
    EXPECT_EQ(a->coefficient, 3);
    // Modes -1 to 4 are the accepted range, tried at both ends; 5 and -2 lie just outside.
    for (int mode : {-1, 0, 4})
        EXPECT_EQ(PLAY_SetSEnhanceMode(75, mode), 1) << mode;
    for (int mode : {5, -2})
        EXPECT_EQ(PLAY_SetSEnhanceMode(75, mode), 0) << mode;
    float ratio = 0;
    ASSERT_EQ(PLAY_SetAudioRenderScaling(75, 0.5f), 1);
    ASSERT_EQ(PLAY_GetAudioRenderScaling(75, &ratio), 1);
    EXPECT_EQ(ratio, 0.5f);
    EXPECT_EQ(PLAY_GetAudioRenderScaling(75, nullptr), 0);
    int count = -1;
    EXPECT_EQ(PLAY_GetAudioChannels(75, &count), 1);
    // No sound was fed to this port: the call still succeeds and replaces the -1 with 0.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(PLAY_GetAudioChannels(75, nullptr), 0);
    EXPECT_EQ(PLAY_StopSoundShare(75), 1);
    EXPECT_EQ(PLAY_StopSoundShare(76), 1);
}

namespace {

struct Captured
{
    std::mutex lock;
    std::vector<std::vector<unsigned char>> blocks;
};

void onCapture(unsigned char* data, int length, void* user)
{
    Captured& c = *static_cast<Captured*>(user);
    std::lock_guard<std::mutex> g(c.lock);
    // The bytes are copied, so the test does not depend on the device's buffer after the callback
    // returns.
    c.blocks.emplace_back(data, data + length);
}

} // namespace

TEST(Capture, TheOneCaptureReachesItsCallback)
{
    PlayKit::FakeAudioRecorder& device = VidrelDoubles_Media()->audioRecorder;
    Captured got;
    ASSERT_EQ(PLAY_SetAudioRecScaling(0.5f), 1);
    float ratio = 0;
    ASSERT_EQ(PLAY_GetAudioRecScaling(&ratio), 1);
    EXPECT_EQ(ratio, 0.5f);
    EXPECT_EQ(PLAY_GetAudioRecScaling(nullptr), 0);
    ASSERT_EQ(PLAY_OpenAudioRecord(&onCapture, 16, 8000, 640, 0, &got), 1);
    EXPECT_EQ(device.bits, 16);
    EXPECT_EQ(device.rate, 8000);
    EXPECT_EQ(device.length, 640);
    // A second open is refused while the first capture runs, even with the same arguments.
    EXPECT_EQ(PLAY_OpenAudioRecord(&onCapture, 16, 8000, 640, 0, &got), 0);
    ASSERT_TRUE(device.capture({1, 2, 3, 4}));
    ASSERT_EQ(got.blocks.size(), 1u);
    EXPECT_EQ(got.blocks[0], std::vector<unsigned char>({1, 2, 3, 4}));
    EXPECT_EQ(PLAY_CloseAudioRecord(), 1);
    // Once closed, the device has nobody to deliver to and says so by returning false.
    EXPECT_FALSE(device.capture({5}));
    // The ratio can be set without an open capture; this puts 1.0 in place of the 0.5 for later
    // tests.
    ASSERT_EQ(PLAY_SetAudioRecScaling(1.0f), 1);
}
