// Time of the device area: the callbacks' pauses, the device watch thread and the tiles'
// battery times all read one clock, which tests replace to run minutes in virtual time.
#pragma once

#include <QSemaphore>

#include <memory>

class VkDevClock {
public:
    virtual ~VkDevClock() = default;
    // Monotonic milliseconds.
    virtual quint64 NowMs() = 0;
    virtual void SleepMs(int ms) = 0;
    // Waits up to ms for one permit of s; true when one was taken.
    virtual bool Acquire(QSemaphore &s, int ms) = 0;
};

std::shared_ptr<VkDevClock> DevClock();
// Null restores the system clock.
void SetDevClock(std::shared_ptr<VkDevClock> clock);
