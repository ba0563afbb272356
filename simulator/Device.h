// The simulated network video device: its channels, its modules, the platform's address and
// the connection procedure towards the platform (a main connection, the platform's login,
// then one sub-connection per channel and one more).
#pragma once

#include "DeviceModule.h"
#include "LoginGuard.h"
#include "support/OSEvent.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CChannel;

class ISubscribeAlarmListener {
public:
    virtual ~ISubscribeAlarmListener() = default;
    virtual void OnAlarmSubscribe(uint32_t subscriberKey, uint32_t kind, const std::vector<int32_t> &channels) = 0;
};

// The waits of the connection procedure, in ms (tests shorten them).
struct DeviceTimings {
    int connectTimeoutMs = 3000;
    int sessionWaitMs = 5000;
};

// The account the platform logs in with: at most 16 bytes each. An empty user name means
// none is configured, and every login is refused.
struct DeviceAccount {
    static constexpr size_t kFieldSize = 16;
    std::string user;
    std::string password;
};

class CDevice : public ISubscribeAlarmListener {
public:
    static constexpr int kPlatformConnectPort = 9500;
    static constexpr int kDiscoveryPort = 5050;

    // The entry point passes 100, 0, 0; the two further values are kept and never used.
    CDevice(int channelCount, uint32_t reserved1, uint32_t reserved2);
    ~CDevice() override;
    CDevice(const CDevice &) = delete;
    CDevice &operator=(const CDevice &) = delete;

    // The simulator sends no alarms of its own accord: nothing follows a subscription.
    void OnAlarmSubscribe(uint32_t, uint32_t, const std::vector<int32_t> &) override {}

    // 0 success, -1 already initialised, 5 the socket toolkit did not start.
    int Init();
    bool Start(const char16_t *localAddress, int localPort);
    void SetPlatformAddress(int portSetting, int connectPort, const char16_t *address);
    // The port every connection procedure connects to (9500; tests use others).
    int GetPlatformConnectPort() const { return m_platformConnectPort.load(); }
    void SetPlatformConnectPort(int port) { m_platformConnectPort.store(port); }
    // Before Start: the discovery responder's UDP port (5050; tests use others).
    void SetDiscoveryPort(int port) { m_discoveryPort = port; }

    void SetDeviceAccount(const DeviceAccount &account);
    DeviceAccount GetDeviceAccount() const;
    // Both fields as the login request carries them (16 bytes, zero after the text), compared
    // in constant time; false when no account is configured.
    bool CheckDeviceAccount(const char (&user)[16], const char (&password)[16]) const;
    // The delays of password guesses, by peer address across all connections.
    CLoginGuard &GetLoginGuard() { return m_loginGuard; }
    bool ConnectPlatform();
    // A non-zero id becomes the session; the session event is set in every case. Returns 0.
    int SetSession(uint32_t connectionId);

    int GetChannelCount() const { return m_channelCount; }
    CChannel *GetChannel(int index) const;
    const char16_t *GetLocalAddress() const { return m_localAddress; }
    int GetLocalPort() const { return m_localPort; }
    int GetPortSetting() const { return m_portSetting; }
    int GetConnectPort() const { return m_connectPort; }
    std::u16string GetPlatformAddress() const;

    // Awaiting-login state: -1 idle, 0 waiting for the platform's login, 1 login answered and
    // its reply not yet sent. The two steps below carry out the hand-over.
    int GetAwaitingLogin() const { return m_awaitingLogin.load(); }
    void SetAwaitingLogin(int state) { m_awaitingLogin.store(state); }
    // A login request arrived on connectionId.
    void OnLoginRequest(uint32_t connectionId);
    // A reply went out on connectionId.
    void OnReplySent(uint32_t connectionId);

    bool IsReconnectRequested() const { return m_reconnectRequested.load(); }
    bool IsLinked() const { return m_linked.load(); }
    // A platform connection was lost: a reconnection is requested while linked.
    void RequestReconnect();

    void SetEventAttach(uint32_t connectionId, uint32_t a, uint32_t b, uint32_t shared);
    std::pair<uint32_t, uint32_t> GetEventAttach(uint32_t connectionId, uint32_t &shared);

    // The configuration module's two records (180 and 40 bytes, zero).
    const uint8_t *GetConfigRecord() const { return m_configRecord; }
    const uint8_t *GetConfigRecord2() const { return m_configRecord2; }

    COSEvent &GetDeadSocketEvent() { return m_deadSocketEvent; }
    IDeviceModule *GetModule(DeviceModuleId id) const { return m_modules[int(id)].get(); }
    IDeviceRegistry *GetRegistry() const { return m_registry; }
    IPlatformConnector *GetConnector() const { return m_connector; }
    // The device-protocol version its replies announce (the registry's, 5).
    int GetProtocolVersion() const { return m_registry ? m_registry->GetProtocolVersion() : 5; }

    // Before Start: where the modules come from (CreateDeviceModule by default).
    void SetModuleFactory(DeviceModuleFactory factory) { m_factory = std::move(factory); }
    void SetTimings(const DeviceTimings &timings) { m_timings = timings; }

private:
    bool CreateChannels();
    void DestroyChannels();
    bool CreateModules();
    bool StartModules(const char *localAddress, int localPort);
    void StopModules();
    void DestroyModules();
    IDeviceModule *Module(DeviceModuleId id) const { return m_modules[int(id)].get(); }

    uint8_t m_configRecord[180] = {};
    uint8_t m_configRecord2[40] = {};
    std::mutex m_attachLock;
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> m_eventAttach;
    uint32_t m_eventAttachShared = 0;
    int32_t m_initCount = 0;
    COSEvent m_sessionEvent;
    std::atomic<int> m_awaitingLogin{-1};
    std::vector<CChannel *> m_channels;
    int m_channelCount;
    uint32_t m_reserved1;
    uint32_t m_reserved2;
    int m_localPort = 0;
    int m_portSetting = 0;
    int m_connectPort = kPlatformConnectPort;
    mutable std::mutex m_addressLock;
    std::u16string m_platformAddress;
    char16_t m_localAddress[16] = {};
    COSEvent m_deadSocketEvent;
    std::unique_ptr<IDeviceModule> m_modules[kDeviceModuleCount];
    IDeviceRegistry *m_registry = nullptr;
    IPlatformConnector *m_connector = nullptr;
    std::atomic<bool> m_reconnectRequested{false};
    std::atomic<bool> m_linked{false};
    bool m_inDeviceMap = false;

    DeviceModuleFactory m_factory = CreateDeviceModule;
    DeviceTimings m_timings;
    std::atomic<int> m_platformConnectPort{kPlatformConnectPort};
    int m_discoveryPort = kDiscoveryPort;
    mutable std::mutex m_accountLock;
    DeviceAccount m_account;
    CLoginGuard m_loginGuard;
};
