// The simulator's process-wide objects: built before the entry point, kept for the life of
// the process.
#pragma once

#include "support/OSThread.h"
#include "support/ReadWriteMutex.h"

#include <QSettings>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

class CDevice;

// Names of the alarm sense methods, index = sense-method number.
constexpr int kSenseMethodCount = 8;
extern const char *const g_senseMethodNames[kSenseMethodCount];
// The name of a sense method; null outside the table.
const char *SenseMethodName(int number);

// The discovery responder's endpoints: (local port, IPv4 address as a 32-bit value in network
// order) -> the address as text.
using DiscoveryEndpointKey = std::pair<int32_t, uint32_t>;
extern std::map<DiscoveryEndpointKey, std::string> g_discoveryEndpoints;
extern QZTools::CReadWriteMutex g_discoveryEndpointsLock;

extern COSThread g_sweepThread;
extern COSThread g_drainThread;
extern COSThread g_reconnectThread;
extern COSEvent g_stopEvent;

// The started devices (key and value the same device), guarded by g_deviceMapLock.
extern std::map<CDevice *, CDevice *> g_deviceMap;
extern QZTools::CReadWriteMutex g_deviceMapLock;

// The station's settings, read only.
extern QSettings g_settings;

// The socket toolkit's start-up result (1 started, 0 not); every socket's context.
extern std::atomic<int32_t> g_toolkitContext;
// The connection id of the current platform session.
extern std::atomic<uint32_t> g_sessionId;

// Reads the platform address ("SvrIp", cut at its first colon) and the port setting
// ("SvrPort", 0 when missing or not a number) from the station's options. Missing keys give
// an empty address. Returns true.
bool ReadPlatformAddress(QString &address, int &port);
bool ReadPlatformAddress(QSettings &settings, QString &address, int &port);
// The device account the platform logs in with, from the station's settings ("SimulatorUser",
// and "SimulatorPwd" kept protected, or in the clear when written by hand). Missing keys give
// empty texts: no account.
constexpr char kDeviceUserKey[] = "SimulatorUser";
constexpr char kDevicePasswordKey[] = "SimulatorPwd";
bool ReadDeviceAccount(QString &user, QString &password);
bool ReadDeviceAccount(QSettings &settings, QString &user, QString &password);
// Points ReadPlatformAddress and ReadDeviceAccount at other settings (tests);
// null returns to g_settings.
void UsePlatformSettings(QSettings *settings);

// The device threads' periods in ms (tests shorten them).
struct DeviceThreadTimings {
    uint32_t sweepFirstMs = 9000;
    uint32_t sweepMs = 10000;
    uint32_t drainMs = 1000;
    uint32_t reconnectMs = 1000;
    uint32_t pauseMs = 5;
};
extern DeviceThreadTimings g_deviceThreadTimings;

// Creates g_stopEvent and starts the sweep, drain and reconnect threads. Returns 0.
int StartDeviceThreads();
// The orderly stop the program itself never asks for: sets g_stopEvent, gives each thread
// waitMs to end and closes them.
void StopDeviceThreads(uint32_t waitMs = 10000);

// Written to standard output by the reconnect thread once per attempt.
constexpr char kReconnectLine[] = "Reconnect----------------";
