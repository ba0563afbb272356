/*
 * Builds a device from channels and modules, starts and stops these in fixed orders, and links the
 * device to its platform. Init must succeed before Start, which creates the channels, then the
 * modules, and enters the device in the global map only once the modules run. ConnectPlatform then
 * blocks on the session event while the login handlers, called for the platform's traffic, move
 * the awaiting-login state and set that event. Failures undo what was built or connected so far,
 * and the destructor repeats the teardown harmlessly on empty slots.
 */
#include "Device.h"

#include "Channel.h"
#include "ProcessObjects.h"
#include "protocol/DiscoveryResponder.h"
#include "support/Interlocked.h"
#include "support/Utf16.h"

#include <arpa/inet.h>
#include <cstring>
#include <new>

namespace {

// The orders of the device's module life.
constexpr DeviceModuleId kStartOrder[] = {
    DeviceModuleId::Login,  DeviceModuleId::Search,         DeviceModuleId::PlayBack, DeviceModuleId::RealPlay,
    DeviceModuleId::Config, DeviceModuleId::ModuleDispatch, DeviceModuleId::CmdDeal,  DeviceModuleId::SvrNet,
    DeviceModuleId::Alarm,  DeviceModuleId::SysInfo,        DeviceModuleId::UserAccount};
// Config is started but gets no Stop call. DataCenter appears in neither the start nor the stop
// order: it lives from creation to destruction.
constexpr DeviceModuleId kStopOrder[] = {
    DeviceModuleId::CmdDeal, DeviceModuleId::RealPlay, DeviceModuleId::PlayBack, DeviceModuleId::ModuleDispatch,
    DeviceModuleId::SvrNet,  DeviceModuleId::Search,   DeviceModuleId::Login,    DeviceModuleId::Alarm,
    DeviceModuleId::SysInfo, DeviceModuleId::UserAccount};
constexpr DeviceModuleId kDestroyOrder[] = {
    DeviceModuleId::CmdDeal,    DeviceModuleId::RealPlay, DeviceModuleId::PlayBack, DeviceModuleId::Config,
    DeviceModuleId::ModuleDispatch, DeviceModuleId::SvrNet, DeviceModuleId::Search, DeviceModuleId::Login,
    DeviceModuleId::DataCenter, DeviceModuleId::Alarm,    DeviceModuleId::SysInfo,  DeviceModuleId::UserAccount};

// Addresses travel as 8-bit text of at most 1024 bytes.
constexpr size_t kMaxAddressBytes = 1024;

} // namespace

CDevice::CDevice(int channelCount, uint32_t reserved1, uint32_t reserved2)
    : m_channelCount(channelCount), m_reserved1(reserved1), m_reserved2(reserved2)
{
    // One event serves the main login and every sub-connection, so ConnectPlatform resets it after
    // each wait.
    m_sessionEvent.CreateOSEvent(true, false);
    int32_t expected = 0;
    // Only a zero context is replaced, so later devices share the one already stored. Init reports
    // a context that is still zero as 5.
    if (g_toolkitContext.load() == 0)
        g_toolkitContext.compare_exchange_strong(expected, StartSocketToolkit());
}

CDevice::~CDevice()
{
    // Nothing in the program destroys a started device; an orderly stop takes it out of the
    // threads' reach first.
    if (m_inDeviceMap) {
        QZTools::CReadWriteMutexLock lock(g_deviceMapLock, true);
        g_deviceMap.erase(this);
    }
    // Modules go before the channels, and all are stopped before the first is destroyed. The map
    // lock has been released by now.
    StopModules();
    DestroyModules();
    DestroyChannels();
}

int CDevice::Init()
{
    if (InterlockedIncrementValue(&m_initCount) > 1)
        return -1;
    if (g_toolkitContext.load() == 0)
        return 5;
    m_deadSocketEvent.CreateOSEvent(false, false);
    return 0;
}

bool CDevice::Start(const char16_t *localAddress, int localPort)
{
    const size_t n = Utf16Length(localAddress);
    // Fills all 16 units and keeps at most 15, so the text always ends in a zero. The longest
    // dotted IPv4 text has exactly 15 characters and fits.
    for (size_t i = 0; i < 16; ++i)
        m_localAddress[i] = i < n && i < 15 ? localAddress[i] : u'\0';
    m_localPort = localPort;

    if (!CreateChannels())
        return false;
    // CreateModules has already dropped its own partial work on failure, which leaves only the
    // channels to remove here.
    if (!CreateModules()) {
        DestroyChannels();
        return false;
    }
    const std::string local = Utf16ToUtf8(m_localAddress, Utf16Length(m_localAddress));
    if (!StartModules(local.c_str(), localPort))
        return false;

    // The discovery responder answers for this endpoint; the device runs without it when
    // it cannot start.
    StartDiscovery(local.c_str(), m_discoveryPort);
    {
        QZTools::CReadWriteMutexLock lock(g_discoveryEndpointsLock, true);
        g_discoveryEndpoints[{localPort, inet_addr(local.c_str())}] = local;
    }
    {
        QZTools::CReadWriteMutexLock lock(g_deviceMapLock, true);
        // Comes last, so whoever finds the device in the map finds its modules started. The flag
        // tells the destructor that there is an entry to remove.
        g_deviceMap[this] = this;
        m_inDeviceMap = true;
    }
    return true;
}

void CDevice::SetPlatformAddress(int portSetting, int connectPort, const char16_t *address)
{
    std::lock_guard<std::mutex> lock(m_addressLock);
    m_portSetting = portSetting;
    m_connectPort = connectPort;
    m_platformAddress.assign(address ? address : u"", Utf16Length(address));
}

std::u16string CDevice::GetPlatformAddress() const
{
    std::lock_guard<std::mutex> lock(m_addressLock);
    return m_platformAddress;
}

bool CDevice::ConnectPlatform()
{
    std::string address;
    int connectPort, portSetting;
    {
        // The three values are copied together under the lock, then used without it, because the
        // connects and waits below can take seconds.
        std::lock_guard<std::mutex> lock(m_addressLock);
        address = Utf16ToUtf8(m_platformAddress);
        connectPort = m_connectPort;
        portSetting = m_portSetting;
    }
    if (address.size() > kMaxAddressBytes || !m_connector)
        return false;
    const int32_t context = g_toolkitContext.load();
    // Awaited before the registration goes out: a platform that logs in at once finds the
    // login awaited, not idle. Only answers to this attempt count: a sub-connection login or
    // a login that came while nothing waited has set the event already.
    m_sessionEvent.ResetOSEvent();
    m_awaitingLogin.store(0);
    const uint32_t mainId =
        m_connector->ConnectMain(context, address.c_str(), connectPort, portSetting, m_timings.connectTimeoutMs);
    if (mainId == 0) {
        m_awaitingLogin.store(-1);
        return false;
    }
    // Woken through SetSession. On a timeout the main connection has not logged in, so it is
    // dropped as an unlogged one.
    const uint32_t waited = m_sessionEvent.WaitForOSEvent(uint32_t(m_timings.sessionWaitMs));
    m_sessionEvent.ResetOSEvent();
    if (waited != kOSWaitObject0) {
        if (m_registry)
            m_registry->CloseUnlogged(mainId);
        return false;
    }
    // Number 0 is the main connection, so the others start at 1: 100 channels give sub-connections
    // 1 to 101. Each must be acknowledged before the next is opened.
    for (int n = 1; n <= m_channelCount + 1; ++n) {
        const uint32_t subId = m_connector->ConnectSub(context, n, address.c_str(), connectPort, portSetting,
                                                       g_sessionId.load(), m_timings.connectTimeoutMs);
        const uint32_t acked = m_sessionEvent.WaitForOSEvent(uint32_t(m_timings.sessionWaitMs));
        m_sessionEvent.ResetOSEvent();
        if (acked != kOSWaitObject0) {
            if (m_registry) {
                // The newest connection may still be pending and is closed by its own id; closing
                // the user drops the sub-connections already entered under it.
                m_registry->CloseUnlogged(subId);
                m_registry->CloseUser(mainId);
            }
            return false;
        }
    }
    // Cleared before the link is marked: on a first connection, a loss reported after the next
    // line is then kept rather than erased.
    m_reconnectRequested.store(false);
    m_linked.store(true);
    return true;
}

int CDevice::SetSession(uint32_t connectionId)
{
    // The id is stored before the event is set, so the woken thread reads the new session. An id
    // of 0 only wakes it and keeps the old session.
    if (connectionId != 0)
        g_sessionId.store(connectionId);
    m_sessionEvent.SetOSEvent();
    return 0;
}

void CDevice::OnLoginRequest(uint32_t connectionId)
{
    int state = -1;
    // When idle (-1), the session is set at once. When a login is awaited (0), this exchange fails
    // and the one below moves 0 to 1, leaving the event to OnReplySent, so that no sub-connection
    // is opened before the reply is out. In state 1 nothing changes.
    if (m_awaitingLogin.compare_exchange_strong(state, -1)) {
        SetSession(connectionId);
        return;
    }
    // The failed exchange overwrote this variable with the current state, so the expected value is
    // set again.
    state = 0;
    m_awaitingLogin.compare_exchange_strong(state, 1);
}

void CDevice::OnReplySent(uint32_t connectionId)
{
    int state = 1;
    // Only one reply can move 1 to -1; later replies find another state and leave the session
    // alone.
    if (m_awaitingLogin.compare_exchange_strong(state, -1))
        SetSession(connectionId);
}

void CDevice::RequestReconnect()
{
    // Losses before the first completed connection are ignored. Nothing sets the linked flag back,
    // so every later one counts.
    if (m_linked.load())
        m_reconnectRequested.store(true);
}

void CDevice::SetDeviceAccount(const DeviceAccount &account)
{
    std::lock_guard<std::mutex> lock(m_accountLock);
    m_account = account;
}

DeviceAccount CDevice::GetDeviceAccount() const
{
    std::lock_guard<std::mutex> lock(m_accountLock);
    return m_account;
}

namespace {

// A text as a 16-byte login field: false when it does not fit.
bool ToField(const std::string &text, uint8_t (&field)[DeviceAccount::kFieldSize])
{
    std::memset(field, 0, sizeof field);
    // Exactly 16 bytes fit, without a terminator. An inner zero is refused because Normalise cuts
    // the received field there, so such a text could never match.
    if (text.size() > sizeof field || text.find('\0') != std::string::npos)
        return false;
    std::memcpy(field, text.data(), text.size());
    return true;
}

// A received field up to its first zero byte, the rest cleared.
void Normalise(const char (&in)[16], uint8_t (&field)[DeviceAccount::kFieldSize])
{
    // A field without a zero byte is taken whole, all 16 bytes. Bytes after the first zero are
    // ignored.
    const size_t n = strnlen(in, sizeof in);
    std::memset(field, 0, sizeof field);
    std::memcpy(field, in, n);
}

} // namespace

bool CDevice::CheckDeviceAccount(const char (&user)[16], const char (&password)[16]) const
{
    uint8_t wantUser[DeviceAccount::kFieldSize], wantPassword[DeviceAccount::kFieldSize];
    bool usable;
    {
        std::lock_guard<std::mutex> lock(m_accountLock);
        // The wanted arrays are completely filled only when both conversions succeed, so they must
        // not be read before the check below.
        usable = !m_account.user.empty() && ToField(m_account.user, wantUser) &&
                 ToField(m_account.password, wantPassword);
    }
    if (!usable)
        return false;
    uint8_t gotUser[DeviceAccount::kFieldSize], gotPassword[DeviceAccount::kFieldSize];
    Normalise(user, gotUser);
    Normalise(password, gotPassword);
    // Every byte is looked at: the time taken tells nothing of where a guess went wrong.
    uint8_t difference = 0;
    // Equal bytes XOR to 0 and the OR keeps every differing bit: 0x41 against 0x43 leaves 0x02,
    // whatever the other bytes are.
    for (size_t i = 0; i < DeviceAccount::kFieldSize; ++i)
        difference |= uint8_t((wantUser[i] ^ gotUser[i]) | (wantPassword[i] ^ gotPassword[i]));
    return difference == 0;
}

CChannel *CDevice::GetChannel(int index) const
{
    if (index < 0 || size_t(index) >= m_channels.size())
        return nullptr;
    return m_channels[size_t(index)];
}

void CDevice::SetEventAttach(uint32_t connectionId, uint32_t a, uint32_t b, uint32_t shared)
{
    std::lock_guard<std::mutex> lock(m_attachLock);
    // The pair is kept per connection, but the shared value is one for the device: the latest call
    // replaces it for all.
    m_eventAttach[connectionId] = {a, b};
    m_eventAttachShared = shared;
}

std::pair<uint32_t, uint32_t> CDevice::GetEventAttach(uint32_t connectionId, uint32_t &shared)
{
    std::lock_guard<std::mutex> lock(m_attachLock);
    shared = m_eventAttachShared;
    // An unknown connection gets a pair of zeros, and the lookup enters it in the map.
    return m_eventAttach[connectionId];
}

bool CDevice::CreateChannels()
{
    for (int i = 0; i < m_channelCount; ++i) {
        CChannel *channel = new (std::nothrow) CChannel(this, i);
        if (!channel) {
            DestroyChannels();
            return false;
        }
        try {
            m_channels.push_back(channel);
        } catch (const std::bad_alloc &) {
            // The list does not hold this channel yet, so DestroyChannels would miss it.
            delete channel;
            DestroyChannels();
            return false;
        }
        channel->Init();
    }
    return true;
}

void CDevice::DestroyChannels()
{
    for (CChannel *channel : m_channels)
        delete channel;
    m_channels.clear();
}

bool CDevice::CreateModules()
{
    for (int i = 0; i < kDeviceModuleCount; ++i) {
        if (!m_factory || !m_factory(*this, DeviceModuleId(i), m_modules[i])) {
            DestroyModules();
            return false;
        }
    }
    // Borrowed pointers into m_modules; null when the slot is empty or its module lacks the
    // interface, which is why users test them first.
    m_registry = dynamic_cast<IDeviceRegistry *>(Module(DeviceModuleId::DataCenter));
    m_connector = dynamic_cast<IPlatformConnector *>(Module(DeviceModuleId::SvrNet));
    return true;
}

bool CDevice::StartModules(const char *localAddress, int localPort)
{
    for (DeviceModuleId id : kStartOrder) {
        IDeviceModule *module = Module(id);
        if (!module)
            continue;
        const int result = module->Start(localAddress, localPort);
        // A result of 1 fails SvrNet but passes for every other module, where only negative values
        // count.
        const bool failed = id == DeviceModuleId::SvrNet ? result != 0 : result < 0;
        if (failed) {
            // Runs over the whole stop order, so a module's Stop must tolerate that its Start was
            // never called.
            StopModules();
            DestroyModules();
            return false;
        }
    }
    return true;
}

void CDevice::StopModules()
{
    for (DeviceModuleId id : kStopOrder)
        if (IDeviceModule *module = Module(id))
            module->Stop();
}

void CDevice::DestroyModules()
{
    // Cleared first so that neither pointer outlives its module; GetProtocolVersion then falls
    // back to 5.
    m_registry = nullptr;
    m_connector = nullptr;
    for (DeviceModuleId id : kDestroyOrder)
        m_modules[int(id)].reset();
}
