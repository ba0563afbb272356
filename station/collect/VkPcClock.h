// The PC's local date and time as the upload and keep-alive threads read it (start hour,
// midnight) and the setting of the PC clock from the platform's time. Setting the system
// clock needs a privilege the station does not ask for, so it can fail; tests replace both.
#pragma once

#include <QDateTime>

#include <memory>

class VkPcClock {
public:
    virtual ~VkPcClock() = default;
    virtual QDateTime LocalNow() = 0;
    // Sets the PC clock to a local time (whole seconds); false when refused.
    virtual bool SetLocal(const QDateTime &local) = 0;
};

std::shared_ptr<VkPcClock> PcClock();
// Null restores the system's.
void SetPcClock(std::shared_ptr<VkPcClock> clock);
