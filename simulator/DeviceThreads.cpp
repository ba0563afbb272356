// The three device threads: sweep (polls every connection), drain (destroys dead sockets)
// and reconnect (rebuilds a lost platform link). Each walks g_deviceMap under its lock for a
// whole pass.
#include "Device.h"
#include "Mimora.h"
#include "ProcessObjects.h"
#include "support/Utf16.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

DeviceThreadTimings g_deviceThreadTimings;

namespace {

void pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(g_deviceThreadTimings.pauseMs));
}

bool stopSet()
{
    return g_stopEvent.WaitForOSEvent(0) == kOSWaitObject0;
}

// One pass: g_deviceMap under its lock for writing, each device handed to work, a short
// pause after each. False when the thread is to end (stop event set, or an empty entry).
bool Pass(const std::function<void(CDevice &)> &work)
{
    QZTools::CReadWriteMutexLock lock(g_deviceMapLock, true);
    for (auto &entry : g_deviceMap) {
        if (!entry.second || stopSet())
            return false;
        work(*entry.second);
        pause();
    }
    return true;
}

// Passes with waitMs on the stop event between them, until the stop event or a pass ends it.
unsigned Run(uint32_t firstWaitMs, uint32_t waitMs, const std::function<void(CDevice &)> &work)
{
    if (firstWaitMs && g_stopEvent.WaitForOSEvent(firstWaitMs) == kOSWaitObject0)
        return 0;
    for (;;) {
        const bool more = Pass(work);
        if (g_stopEvent.WaitForOSEvent(waitMs) == kOSWaitObject0 || !more)
            return 0;
    }
}

unsigned SweepThreadProc(void *)
{
    return Run(g_deviceThreadTimings.sweepFirstMs, g_deviceThreadTimings.sweepMs, [](CDevice &device) {
        if (IDeviceRegistry *registry = device.GetRegistry())
            registry->Poll();
    });
}

unsigned DrainThreadProc(void *)
{
    return Run(0, g_deviceThreadTimings.drainMs, [](CDevice &device) {
        // Testing the auto-reset event consumes it.
        if (device.GetDeadSocketEvent().WaitForOSEvent(0) == kOSWaitObject0)
            if (IDeviceRegistry *registry = device.GetRegistry())
                registry->DrainDead();
    });
}

unsigned ReconnectThreadProc(void *)
{
    return Run(0, g_deviceThreadTimings.reconnectMs, [](CDevice &device) {
        if (!device.IsReconnectRequested())
            return;
        if (IDeviceRegistry *registry = device.GetRegistry())
            registry->CloseUser(g_sessionId.load());
        ApplyPlatformSettings(device);
        device.ConnectPlatform();
        std::printf("%s\n", kReconnectLine);
        std::fflush(stdout);
    });
}

} // namespace

int StartDeviceThreads()
{
    g_stopEvent.CreateOSEvent(true, false);
    g_sweepThread.CreateOSThread(0, SweepThreadProc, nullptr, 0, nullptr);
    g_drainThread.CreateOSThread(0, DrainThreadProc, nullptr, 0, nullptr);
    g_reconnectThread.CreateOSThread(0, ReconnectThreadProc, nullptr, 0, nullptr);
    return 0;
}

void StopDeviceThreads(uint32_t waitMs)
{
    COSThread *const threads[] = {&g_sweepThread, &g_drainThread, &g_reconnectThread};
    StopOSThreads(g_stopEvent, threads, 3, waitMs);
}
