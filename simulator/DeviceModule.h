// The device's modules as the device core sees them: created, started, stopped and destroyed
// by the device in fixed orders. The core needs two services of them: the connection
// registry's upkeep (CDataCenter) and the platform connections (CSvrNetMdl).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class CDevice;
class CInnerWorkStream;

class IDeviceModule {
public:
    virtual ~IDeviceModule() = default;
    // A start fails below 0 (the network module's: anything but 0).
    virtual int Start(const char *localAddress, int localPort) { (void)localAddress, (void)localPort; return 0; }
    virtual int Stop() { return 0; }
};

// A module on a work item's route (the answering modules and the network module's send
// step): takes the item with one reference and gives that reference up when done; an
// answering module hands the item back to the routing module first.
class IWorkItemModule {
public:
    virtual ~IWorkItemModule() = default;
    virtual int Deal(CInnerWorkStream *item) = 0;
};

// What the device threads and the connection procedure use of the connection registry.
class IDeviceRegistry {
public:
    virtual ~IDeviceRegistry() = default;
    virtual int Poll() = 0;
    virtual int DrainDead() = 0;
    virtual int CloseUser(uint32_t connectionId) = 0;
    virtual int CloseUnlogged(uint32_t connectionId) = 0;
    virtual int GetProtocolVersion() const { return 5; }
};

// The network module's connections towards the platform: the connection id, 0 on failure.
class IPlatformConnector {
public:
    virtual ~IPlatformConnector() = default;
    virtual uint32_t ConnectMain(int32_t context, const char *address, int connectPort, int portSetting,
                                 int timeoutMs) = 0;
    virtual uint32_t ConnectSub(int32_t context, int number, const char *address, int connectPort, int portSetting,
                                uint32_t sessionId, int timeoutMs) = 0;
};

// In the order in which the device creates them.
enum class DeviceModuleId {
    DataCenter, Login, Search, PlayBack, RealPlay, Config, ModuleDispatch, CmdDeal, SvrNet, Alarm, SysInfo,
    UserAccount, Count
};
constexpr int kDeviceModuleCount = int(DeviceModuleId::Count);

// Makes one module; false on failure (out of memory). A module this program does not have
// is left null and skipped.
using DeviceModuleFactory = std::function<bool(CDevice &, DeviceModuleId, std::unique_ptr<IDeviceModule> &)>;

// The program's own modules (DeviceModules.cpp).
bool CreateDeviceModule(CDevice &device, DeviceModuleId id, std::unique_ptr<IDeviceModule> &module);

// The socket toolkit's start-up: 1 started, 0 failed.
int32_t StartSocketToolkit();
