// The library's audio capture over the null sound device: buffers of three seconds, every captured
// byte handed to the caller's function in order and each buffer handed back to the device, the
// capture scaling, and a second start that must not steal the running capture.
#include "AudioRecorder.h"
#include "AudioTestKit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

using namespace AudioKit;
using namespace Vidrel::Media;
namespace Null = WaveAudio::NullDevice;

namespace {

// Keeps one entry per call of the capture function, so a test can check the byte order through
// all() and the number of buffers through buffers.size(). The lock keeps an add and a joined read
// from overlapping.
struct Received
{
    std::mutex lock;
    std::vector<Bytes> buffers;
    void add(const unsigned char* data, int length)
    {
        std::lock_guard<std::mutex> g(lock);
        buffers.emplace_back(data, data + length);
    }
    Bytes all()
    {
        std::lock_guard<std::mutex> g(lock);
        Bytes b;
        for (const Bytes& x : buffers)
            b.insert(b.end(), x.begin(), x.end());
        return b;
    }
};

// The user pointer given to Start comes back here, which lets one test tell two receivers apart.
void onCapture(unsigned char* data, int length, void* user) { static_cast<Received*>(user)->add(data, length); }

template <typename F>
bool eventually(F done)
{
    // Up to 500 checks, 10 ms apart, give a change made on another thread about five seconds; one
    // more check after the last sleep decides the result.
    for (int i = 0; i < 500; ++i)
    {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class AudioCapture : public ::testing::Test
{
protected:
    void SetUp() override { Null::reset(); }
    void TearDown() override
    {
        // audioRecorder() keeps its capture and its factor between calls, so a case that left
        // early through an ASSERT would pass them on to the next one. The capture stops before the
        // device is reset.
        audioRecorder().Stop();
        audioRecorder().SetAudioRecScaling(1.0f);
        Null::reset();
    }
    MediaKit::LogCapture log;
};

} // namespace

TEST_F(AudioCapture, BuffersHoldThreeSecondsOfBoundedSize)
{
    // Three seconds at 8000 Hz and 16 bits are 48000 bytes: 150 buffers of 320, or 11 of 4096 with
    // the remainder dropped. A request of 100 is raised to 320 and one of 10000 lowered to 4096.
    // At 8 bits, 24000 bytes give 5 buffers.
    const struct
    {
        int bits, rate, requested, count, bytes;
    } cases[] = {
        {16, 8000, 320, 150, 320},
        {16, 8000, 100, 150, 320},
        {16, 8000, 10000, 11, 4096},
        {8, 8000, 4096, 5, 4096},
    };
    for (const auto& c : cases)
    {
        CWinAudioRecorder recorder;
        Received r;
        ASSERT_EQ(recorder.Start(&onCapture, 1, c.bits, c.rate, c.requested, &r), 1);
        EXPECT_EQ(recorder.BufferCount(), c.count);
        EXPECT_EQ(recorder.BufferBytes(), c.bytes);
        EXPECT_EQ(Null::queuedInputs(), c.count);
        EXPECT_EQ(recorder.Stop(), 1);
        EXPECT_EQ(Null::openInputs(), 0);
    }
}

TEST_F(AudioCapture, EveryCapturedByteReachesTheCallerAndBuffersGoBack)
{
    Received r;
    ASSERT_EQ(audioRecorder().Start(&onCapture, 16, 8000, 320, &r), 1);
    const Bytes sound = ramp16(2000);
    // 700 is no multiple of 320, so feeds end inside buffers: the 4000 bytes arrive as five feeds
    // of 700 and one of 500.
    for (size_t at = 0; at < sound.size(); at += 700)
        ASSERT_TRUE(Null::feed(sound.data() + at, std::min<size_t>(700, sound.size() - at)));
    // Twelve full buffers came back (the last 160 bytes wait for more).
    EXPECT_TRUE(r.all() == Bytes(sound.begin(), sound.begin() + 12 * 320));
    EXPECT_EQ(r.buffers.size(), 12u);
    // The capture thread hands them back to the device, one a pass.
    EXPECT_TRUE(eventually([] { return Null::queuedInputs() == 150; }));

    // A second start while capturing is refused and the running capture keeps its caller.
    Received other;
    EXPECT_EQ(audioRecorder().Start(&onCapture, 8, 16000, 320, &other), 0);
    EXPECT_TRUE(log.contains("m_nRecordState != RECORD_STATE_STOP"));
    // The 160 waiting bytes and these 320 make 480: one more full buffer, the thirteenth, and 160
    // left over again.
    ASSERT_TRUE(Null::feed(sound.data(), 320));
    EXPECT_EQ(r.buffers.size(), 13u);
    EXPECT_TRUE(other.buffers.empty());

    EXPECT_EQ(audioRecorder().Stop(), 1);
    EXPECT_EQ(audioRecorder().Stop(), 1) << "nothing to stop";
    EXPECT_FALSE(Null::feed(sound.data(), 320));
    EXPECT_EQ(Null::openInputs(), 0);
}

TEST_F(AudioCapture, CaptureScalingSaturatesAndOutlivesTheCapture)
{
    // 2.0 times 20000 is 40000 and clamps to 32767; 0.5 times 1001 is 500.5 and loses its
    // fraction, just as -1.5 becomes -1.
    const struct
    {
        float factor;
        int16_t in, out;
    } cases[] = {{2.0f, 20000, 32767}, {2.0f, -20000, -32768}, {0.5f, 1001, 500}, {0.5f, -3, -1}, {1.0000005f, 7, 7}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(audioRecorder().SetAudioRecScaling(c.factor), 1);
        Received r;
        ASSERT_EQ(audioRecorder().Start(&onCapture, 16, 8000, 320, &r), 1);
        // 160 samples of 2 bytes fill one 320-byte buffer exactly, so a single feed is enough to
        // reach the caller.
        std::vector<int16_t> samplesIn(160, c.in);
        const Bytes in = le16(samplesIn);
        ASSERT_TRUE(Null::feed(in.data(), in.size()));
        EXPECT_TRUE(r.all() == le16(std::vector<int16_t>(160, c.out))) << c.factor << " " << c.in;
        audioRecorder().Stop();
        float factor = 0;
        EXPECT_EQ(audioRecorder().GetAudioRecScaling(&factor), 1);
        EXPECT_EQ(factor, c.factor);
    }
}

TEST_F(AudioCapture, AFailedStartLeavesNothingAndCanBeRetried)
{
    Received r;
    Null::setFailOpen(true);
    EXPECT_EQ(audioRecorder().Start(&onCapture, 16, 8000, 320, &r), 0);
    EXPECT_TRUE(log.contains("waveInOpen:MMSYSERR_NOERROR != mmr"));
    EXPECT_TRUE(log.contains("OpenDevice Failed!"));
    Null::setFailOpen(false);
    // This start gets past the open and fails one step later, so zero open inputs afterwards shows
    // that the device was closed again.
    Null::setFailStart(true);
    EXPECT_EQ(audioRecorder().Start(&onCapture, 16, 8000, 320, &r), 0);
    EXPECT_TRUE(log.contains("StartData Is Failed!"));
    EXPECT_EQ(Null::openInputs(), 0);
    Null::setFailStart(false);
    ASSERT_EQ(audioRecorder().Start(&onCapture, 16, 8000, 320, &r), 1);
    const Bytes sound = ramp16(160);
    ASSERT_TRUE(Null::feed(sound.data(), sound.size()));
    EXPECT_TRUE(r.all() == sound);
}
