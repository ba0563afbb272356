/*
 * Brings the program up in order: device threads, device, ports, listener, platform link, then the
 * Qt event loop. The platform address and account are read afresh before each connection attempt,
 * so a changed setting counts from the next one. A failure before the link stage returns -1; the
 * link itself is retried without end.
 */
#include "Mimora.h"

#include "Device.h"
#include "ProcessObjects.h"

#include <QCoreApplication>
#include <QString>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

constexpr int kChannelCount = 100;
constexpr char16_t kLocalAddress[] = u"127.0.0.1";
constexpr int kRetryMs = 1000;
constexpr uint32_t kStopWaitMs = 3000;

// A port from the environment; the default when unset or not a port.
int PortFromEnvironment(const char *name, int fallback)
{
    const char *text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // The whole text must be a number from 1 to 65535: "9500x" stops at the x and "65536" is too
    // large, so both give the fallback. An overflowing number is clamped by strtol and fails the
    // range check too.
    return *end == '\0' && value > 0 && value < 65536 ? int(value) : fallback;
}

} // namespace

MimoraPorts ReadMimoraPorts()
{
    MimoraPorts ports;
    ports.platform = PortFromEnvironment("MIMORA_PLATFORM_PORT", ports.platform);
    ports.local = PortFromEnvironment("MIMORA_LOCAL_PORT", ports.local);
    ports.discovery = PortFromEnvironment("MIMORA_DISCOVERY_PORT", ports.discovery);
    return ports;
}

void ApplyPlatformSettings(CDevice &device)
{
    QString address, user, password;
    int port = 0;
    ReadPlatformAddress(address, port);
    ReadDeviceAccount(user, password);
    device.SetDeviceAccount(DeviceAccount{user.toStdString(), password.toStdString()});
    device.SetPlatformAddress(port, device.GetPlatformConnectPort(),
                              reinterpret_cast<const char16_t *>(address.utf16()));
}

int ConnectUntilLinked(CDevice &device, int retryMs, int maxAttempts, const std::function<void(int)> &sleeper)
{
    int attempts = 0;
    for (;;) {
        ApplyPlatformSettings(device);
        const bool linked = device.ConnectPlatform();
        ++attempts;
        if (sleeper)
            sleeper(retryMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(retryMs));
        // Tested after the attempt, so a maxAttempts of 0 still makes one attempt and returns 1.
        if (linked || (maxAttempts >= 0 && attempts >= maxAttempts))
            return attempts;
    }
}

int MimoraMain(int argc, char **argv)
{
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    const MimoraPorts ports = ReadMimoraPorts();
    StartDeviceThreads();
    auto device = std::make_unique<CDevice>(kChannelCount, 0, 0);
    // On every way out the device threads end first: left running, they would walk the device
    // and the process-wide objects while the return from main destroys them.
    struct ThreadsStop {
        // Declared after device and app, so it is destroyed before them.
        ~ThreadsStop() { StopDeviceThreads(kStopWaitMs); }
    } threadsStop;
    if (device->Init() != 0)
        return -1;
    // Must precede connecting, because ApplyPlatformSettings reads this port back from the device.
    device->SetPlatformConnectPort(ports.platform);
    device->SetDiscoveryPort(ports.discovery);
    if (!device->Start(kLocalAddress, ports.local))
        return -1;
    ConnectUntilLinked(*device, kRetryMs);
    return app->exec();
}
