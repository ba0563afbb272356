#include "Mimora.h"

#include "Device.h"
#include "ProcessObjects.h"

#include <QCoreApplication>
#include <QString>

#include <chrono>
#include <memory>
#include <thread>

namespace {

constexpr int kChannelCount = 100;
constexpr char16_t kLocalAddress[] = u"127.0.0.1";
constexpr int kLocalPort = 36666;
constexpr int kRetryMs = 1000;

} // namespace

int ConnectUntilLinked(CDevice &device, int retryMs, int maxAttempts, const std::function<void(int)> &sleeper)
{
    int attempts = 0;
    for (;;) {
        QString address;
        int port = 0;
        ReadPlatformAddress(address, port);
        device.SetPlatformAddress(port, CDevice::kPlatformConnectPort,
                                  reinterpret_cast<const char16_t *>(address.utf16()));
        const bool linked = device.ConnectPlatform();
        ++attempts;
        if (sleeper)
            sleeper(retryMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(retryMs));
        if (linked || (maxAttempts >= 0 && attempts >= maxAttempts))
            return attempts;
    }
}

int MimoraMain(int argc, char **argv)
{
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    StartDeviceThreads();
    auto device = std::make_unique<CDevice>(kChannelCount, 0, 0);
    if (device->Init() != 0)
        return -1;
    if (!device->Start(kLocalAddress, kLocalPort))
        return -1;
    ConnectUntilLinked(*device, kRetryMs);
    const int result = app->exec();
    device.reset();
    return result;
}
