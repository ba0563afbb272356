// The three device threads: sweep (polls every connection), drain (destroys dead sockets)
// and reconnect (rebuilds a lost platform link). Each walks g_deviceMap under its lock for a
// whole pass.
#include "Device.h"
#include "ProcessObjects.h"
#include "support/Utf16.h"

#include <chrono>
#include <cstdio>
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

unsigned SweepThreadProc(void *)
{
    if (g_stopEvent.WaitForOSEvent(g_deviceThreadTimings.sweepFirstMs) == kOSWaitObject0)
        return 0;
    for (;;) {
        bool end = false;
        {
            QZTools::CReadWriteMutexLock lock(g_deviceMapLock, true);
            for (auto &entry : g_deviceMap) {
                if (!entry.second)
                    return 0;
                if (stopSet()) {
                    end = true;
                    break;
                }
                if (IDeviceRegistry *registry = entry.second->GetRegistry())
                    registry->Poll();
                pause();
            }
        }
        if (g_stopEvent.WaitForOSEvent(g_deviceThreadTimings.sweepMs) == kOSWaitObject0 || end)
            return 0;
    }
}

unsigned DrainThreadProc(void *)
{
    for (;;) {
        bool end = false;
        {
            QZTools::CReadWriteMutexLock lock(g_deviceMapLock, true);
            for (auto &entry : g_deviceMap) {
                if (end)
                    break;
                if (!entry.second)
                    return 0;
                // Testing the auto-reset event consumes it.
                const bool dead = entry.second->GetDeadSocketEvent().WaitForOSEvent(0) == kOSWaitObject0;
                if (stopSet())
                    end = true;
                else if (dead)
                    if (IDeviceRegistry *registry = entry.second->GetRegistry())
                        registry->DrainDead();
                pause();
            }
        }
        if (g_stopEvent.WaitForOSEvent(g_deviceThreadTimings.drainMs) == kOSWaitObject0 || end)
            return 0;
    }
}

unsigned ReconnectThreadProc(void *)
{
    for (;;) {
        bool end = false;
        {
            QZTools::CReadWriteMutexLock lock(g_deviceMapLock, true);
            for (auto &entry : g_deviceMap) {
                CDevice *device = entry.second;
                if (!device)
                    return 0;
                if (stopSet()) {
                    end = true;
                    break;
                }
                if (device->IsReconnectRequested()) {
                    if (IDeviceRegistry *registry = device->GetRegistry())
                        registry->CloseUser(g_sessionId.load());
                    QString address;
                    int port = 0;
                    ReadPlatformAddress(address, port);
                    device->SetPlatformAddress(port, CDevice::kPlatformConnectPort,
                                               reinterpret_cast<const char16_t *>(address.utf16()));
                    device->ConnectPlatform();
                    std::printf("%s\n", kReconnectLine);
                    std::fflush(stdout);
                }
                pause();
            }
        }
        if (g_stopEvent.WaitForOSEvent(g_deviceThreadTimings.reconnectMs) == kOSWaitObject0 || end)
            return 0;
    }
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
