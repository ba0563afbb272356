/*
 * Gives access to the PC clock through a replaceable holder: PcClock returns the clock in use and
 * SetPcClock swaps it.
 */
#include "VkPcClock.h"

#include "VkReplaceable.h"

#include <ctime>

namespace {

class SystemPcClock : public VkPcClock {
public:
    QDateTime LocalNow() override { return QDateTime::currentDateTime(); }
    bool SetLocal(const QDateTime &local) override
    {
        // The clock's own range: years 2000 to 2037.
        if (!local.isValid() || local.date().year() < 2000 || local.date().year() > 2037)
            return false;
        timespec ts{};
        // Seconds since the epoch count in UTC, as CLOCK_REALTIME does; tv_nsec stays 0, so
        // milliseconds are dropped.
        ts.tv_sec = time_t(local.toSecsSinceEpoch());
        return clock_settime(CLOCK_REALTIME, &ts) == 0;
    }
};

VkReplaceable<VkPcClock, SystemPcClock> g_pcClock;

} // namespace

std::shared_ptr<VkPcClock> PcClock()
{
    return g_pcClock.Get();
}

void SetPcClock(std::shared_ptr<VkPcClock> clock)
{
    g_pcClock.Set(std::move(clock));
}
