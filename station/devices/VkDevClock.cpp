#include "VkDevClock.h"

#include <QElapsedTimer>
#include <QThread>

#include <mutex>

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

std::mutex g_lock;
std::shared_ptr<VkDevClock> g_clock;

} // namespace

std::shared_ptr<VkDevClock> DevClock()
{
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_clock)
        g_clock = std::make_shared<SystemClock>();
    return g_clock;
}

void SetDevClock(std::shared_ptr<VkDevClock> clock)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_clock = std::move(clock);
}
