/*
 * Hands out the one shared device clock through g_clock; the real implementation counts from an
 * elapsed timer started in its constructor, so the ticks are milliseconds since then plus 1000,
 * not a time of day.
 */
#include "VkDevClock.h"

#include "VkReplaceable.h"

#include <QElapsedTimer>
#include <QThread>

namespace {

class SystemClock : public VkDevClock {
public:
    SystemClock() { m_timer.start(); }
    // Offset by one second so that a tick of 0 can mean "never".
    quint64 NowMs() override { return quint64(m_timer.elapsed()) + 1000; }
    void SleepMs(int ms) override { QThread::msleep(ulong(ms)); }
    bool Acquire(QSemaphore &s, int ms) override { return s.tryAcquire(1, ms); }

private:
    QElapsedTimer m_timer;
};

VkReplaceable<VkDevClock, SystemClock> g_clock;

} // namespace

std::shared_ptr<VkDevClock> DevClock()
{
    return g_clock.Get();
}

void SetDevClock(std::shared_ptr<VkDevClock> clock)
{
    g_clock.Set(std::move(clock));
}
