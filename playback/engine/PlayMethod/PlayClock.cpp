/*
 * Sends the engine's clock readings and sleeps through two replaceable function pointers, atomic
 * so that setPlayClock can swap them while other threads call.
 */
#include "PlayMethod/PlayClock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace Vidrel {

namespace {

uint32_t systemClock()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The cut to 32 bits wraps after about 49.7 days; unsigned differences stay right across it.
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void systemSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::atomic<PlayClockFn> g_clock{&systemClock};
std::atomic<PlaySleepFn> g_sleep{&systemSleep};

} // namespace

void setPlayClock(PlayClockFn clock, PlaySleepFn sleeper)
{
    g_clock = clock ? clock : &systemClock;
    g_sleep = sleeper ? sleeper : &systemSleep;
}

uint32_t playClockMs() { return g_clock.load()(); }

void playSleepMs(uint32_t ms) { g_sleep.load()(ms); }

} // namespace Vidrel
