// Virtual time for the play timer, the pacer and the play graph: a clock the test moves, a play
// timer whose passes the test runs, and a recording of what a pacer hands back.
#ifndef VIDREL_TESTS_PLAYKIT_H
#define VIDREL_TESTS_PLAYKIT_H

#include "PlayMethod/PlayMethod.h"
#include "PlayMethod/PlayTimer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace PlayKit {

using namespace Vidrel;
typedef std::vector<uint8_t> Bytes;

// The play clock in the test's hands while it lives. Sleeps do not move it; they yield a
// millisecond of real time so that polling threads do not spin.
class VirtualClock
{
public:
    explicit VirtualClock(uint32_t startMs = 1000000);
    ~VirtualClock();
    void set(uint32_t ms);
    void advance(uint32_t ms);
    uint32_t now() const;
};

// A play timer without threads: the test runs its passes.
class ManualTimer : public CPlayTimer
{
public:
    explicit ManualTimer(int threads = 1) : CPlayTimer(threads), m_threads(threads) {}
    ~ManualTimer() override { m_nThreadCount = 0; }
    // One pass of the given thread; the microseconds it would then wait.
    uint64_t pass(int thread = 0) { return ServePass(&m_counters[thread], thread); }
    int starts = 0;
    int stops = 0;

protected:
    int StartThreads() override;
    int StopThreads() override;

private:
    int m_threads;
    uint32_t m_counters[kMaxThreads] = {};
};

// Pictures carry their frame's sequence number in the first four bytes of the luma plane.
void stampPicture(DecodedPicture* picture, uint32_t seq);
uint32_t pictureStamp(const DecodedPicture* picture);

struct Event
{
    char kind;      // 'V' shown, 'T' thrown, 'N' no picture, 'R' redrawn, 'A' sounded, 'D' dropped audio, 'E' end
    int32_t seq;    // frame sequence (picture stamp for pictures)
    int32_t flag;
};

// Records what a pacer hands back.
class RecordingPlayMethod : public IPlayMethod
{
public:
    int OnPlayVideo(DecodedPicture* picture, SourceFrameInfo* info, int throwFlag) override;
    int OnRefreshVideo(DecodedPicture* picture, SourceFrameInfo* info, int noCallback) override;
    int OnPlayAudio(DecodedAudio* audio, SourceFrameInfo* info, int dropFlag) override;
    int OnPlayEnd(int backward) override;
    int GetAudioRenderState(SourceFrameInfo*) override { return 0; }
    std::vector<Event> take();
    std::string kinds(); // the event kinds in order, e.g. "VAAV"

private:
    std::mutex m_lock;
    std::vector<Event> m_events;
};

// Waits in real time (up to 20 s) for the condition; false when it never held.
bool eventually(const std::function<bool()>& condition);

} // namespace PlayKit

#endif
