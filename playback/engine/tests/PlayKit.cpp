#include "PlayKit.h"

#include "PlayMethod/PlayClock.h"

#include <chrono>
#include <thread>

namespace PlayKit {

namespace {

std::atomic<uint32_t> g_now{0};

uint32_t virtualNow() { return g_now.load(); }

void realYield(uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

} // namespace

VirtualClock::VirtualClock(uint32_t startMs)
{
    g_now = startMs;
    setPlayClock(&virtualNow, &realYield);
}

VirtualClock::~VirtualClock() { setPlayClock(nullptr, nullptr); }

void VirtualClock::set(uint32_t ms) { g_now = ms; }

void VirtualClock::advance(uint32_t ms) { g_now += ms; }

uint32_t VirtualClock::now() const { return g_now.load(); }

int ManualTimer::StartThreads()
{
    if (m_nThreadCount > 0)
        return 1;
    ++starts;
    m_nThreadCount = 1;
    return 1;
}

int ManualTimer::StopThreads()
{
    if (m_nThreadCount <= 0)
        return -1;
    ++stops;
    m_nThreadCount = 0;
    return 1;
}

bool eventually(const std::function<bool()>& condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

} // namespace PlayKit
