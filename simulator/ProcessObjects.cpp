/*
 * Defines the process-wide objects and reads the platform address and the device account from the
 * settings. The readers without a settings argument hold g_settingsLock, choose the settings in
 * use and pass them to the overload that does the reading. That overload takes no lock itself.
 */
#include "ProcessObjects.h"

#include "VkDataProtect.h"
#include "VkSharedNames.h"

#include <mutex>

// Built in this order by static construction.
const char *const g_senseMethodNames[kSenseMethodCount] = {
    "DoorMagnetism", "PassiveInfrared", "GasSensor",      "SmokingSensor",
    "WaterSensor",   "ActiveInfrared",  "CallButton",     "OtherSensor"};

std::map<DiscoveryEndpointKey, std::string> g_discoveryEndpoints;
QZTools::CReadWriteMutex g_discoveryEndpointsLock;

COSThread g_sweepThread;
COSThread g_drainThread;
COSThread g_reconnectThread;
COSEvent g_stopEvent;

std::map<CDevice *, CDevice *> g_deviceMap;
QZTools::CReadWriteMutex g_deviceMapLock;

QSettings g_settings{QLatin1String(VkShared::kSettingsOrg), QLatin1String(VkShared::kSettingsApp)};

std::atomic<int32_t> g_toolkitContext{0};
std::atomic<uint32_t> g_sessionId{0};


const char *SenseMethodName(int number)
{
    return number >= 0 && number < kSenseMethodCount ? g_senseMethodNames[number] : nullptr;
}

namespace {
// The entry point's thread and the reconnect thread both read the settings.
std::mutex g_settingsLock;
// Null stands for g_settings. The pointer is not owned: its object must live until another pointer
// or null is set.
QSettings *g_settingsInUse = nullptr;
} // namespace

void UsePlatformSettings(QSettings *settings)
{
    std::lock_guard<std::mutex> lock(g_settingsLock);
    g_settingsInUse = settings;
}

bool ReadPlatformAddress(QSettings &settings, QString &address, int &port)
{
    // The station writes the file while we run: read what is on disk now.
    settings.sync();
    settings.beginReadArray(QLatin1String(VkShared::kOptionsArray));
    // Qt numbers stored array entries from 1, so index i reads the entry saved as i + 1.
    settings.setArrayIndex(VkShared::OptSvrIp);
    address = settings.value(QLatin1String(VkShared::kOptionKeys[VkShared::OptSvrIp])).toString();
    // "host:8000" becomes "host"; a colon in first place leaves an empty address.
    const int colon = address.indexOf(QLatin1Char(':'));
    if (colon >= 0)
        address.truncate(colon);
    settings.setArrayIndex(VkShared::OptSvrPort);
    bool ok = false;
    port = settings.value(QLatin1String(VkShared::kOptionKeys[VkShared::OptSvrPort])).toInt(&ok);
    if (!ok)
        port = 0;
    // Closes the array group; left open, its prefix would also apply to later reads such as
    // kDeviceUserKey.
    settings.endArray();
    return true;
}

bool ReadPlatformAddress(QString &address, int &port)
{
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return ReadPlatformAddress(g_settingsInUse ? *g_settingsInUse : g_settings, address, port);
}

bool ReadDeviceAccount(QSettings &settings, QString &user, QString &password)
{
    settings.sync();
    user = settings.value(QLatin1String(kDeviceUserKey)).toString();
    password = VkUnprotectOrKeep(settings.value(QLatin1String(kDevicePasswordKey)).toString());
    return true;
}

bool ReadDeviceAccount(QString &user, QString &password)
{
    // The same lock as for the address, so this read cannot fall inside another thread's open
    // array group.
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return ReadDeviceAccount(g_settingsInUse ? *g_settingsInUse : g_settings, user, password);
}

