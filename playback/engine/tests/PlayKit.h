// Virtual time for the play timer: a clock the test moves and a play timer whose passes the test
// runs.
#ifndef VIDREL_TESTS_PLAYKIT_H
#define VIDREL_TESTS_PLAYKIT_H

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
    ManualTimer() : CPlayTimer(1) {}
    ~ManualTimer() override { m_nThreadCount = 0; }
    void pass() { ServePass(&m_counter); }
    int starts = 0;
    int stops = 0;

protected:
    int StartThreads() override;
    int StopThreads() override;

private:
    uint32_t m_counter = 0;
};

// Waits in real time (up to 20 s) for the condition; false when it never held.
bool eventually(const std::function<bool()>& condition);

} // namespace PlayKit

#endif
