// Recording stand-ins for the device's modules: a registry that counts its upkeep and a
// network module whose platform logs in and acknowledges sub-connections as scripted.
#pragma once

#include "Device.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// The table is indexed by the numeric value of id, so its order must follow DeviceModuleId; a
// value past 11 would read beyond it.
inline const char *ModuleName(DeviceModuleId id)
{
    static const char *const names[] = {"DataCenter", "Login",   "Search",  "PlayBack", "RealPlay", "Config",
                                        "ModuleDispatch", "CmdDeal", "SvrNet", "Alarm",    "SysInfo",  "UserAccount"};
    return names[int(id)];
}

// Ordered record of what the modules did, shared between them and locked so that they can write
// from different threads.
struct ModuleJournal {
    std::mutex lock;
    std::vector<std::string> lines;
    void Add(const std::string &line)
    {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(line);
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        // The swap leaves the journal empty, so each call returns just what was added since the
        // one before.
        out.swap(lines);
        return out;
    }
};

// Writes its start, stop and destruction to the journal, so a test can check their order across
// modules. The journal is held by reference and must outlive the module, whose destructor still
// writes to it.
class RecordingModule : public IDeviceModule {
public:
    RecordingModule(ModuleJournal &journal, std::string name, int startResult = 0)
        : m_journal(journal), m_name(std::move(name)), m_startResult(startResult)
    {
    }
    ~RecordingModule() override { m_journal.Add("destroy " + m_name); }
    int Start(const char *address, int port) override
    {
        m_journal.Add("start " + m_name + " " + address + ":" + std::to_string(port));
        return m_startResult;
    }
    int Stop() override
    {
        m_journal.Add("stop " + m_name);
        return 0;
    }

protected:
    ModuleJournal &m_journal;
    std::string m_name;
    int m_startResult;
};

class FakeRegistry : public RecordingModule, public IDeviceRegistry {
public:
    explicit FakeRegistry(ModuleJournal &journal) : RecordingModule(journal, "DataCenter") {}
    int Poll() override { return ++polls, 0; }
    int DrainDead() override { return ++drains, 0; }
    int CloseUser(uint32_t id) override
    {
        m_journal.Add("CloseUser " + std::to_string(id));
        return 0;
    }
    int CloseUnlogged(uint32_t id) override
    {
        m_journal.Add("CloseUnlogged " + std::to_string(id));
        return 0;
    }
    std::atomic<int> polls{0};
    std::atomic<int> drains{0};
};

// The platform's side of the connection procedure, answered at once through the device's
// own hand-over steps (login request, reply sent, sub-connection login).
class FakeConnector : public RecordingModule, public IPlatformConnector {
public:
    FakeConnector(ModuleJournal &journal, CDevice &device) : RecordingModule(journal, "SvrNet"), m_device(device) {}

    // Answers within the call: the attempt is recorded, then 0 is returned if unreachable,
    // otherwise a new id, after the login steps have run on it if logsIn is set. m_lock is held
    // during those steps, so they must not call back into this connector on the same thread.
    uint32_t ConnectMain(int32_t, const char *address, int connectPort, int portSetting, int timeoutMs) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_mainAddress = address;
        m_connectPort = connectPort;
        m_portSetting = portSetting;
        m_timeoutMs = timeoutMs;
        ++m_mains;
        if (!reachable)
            return 0;
        const uint32_t id = m_nextId++;
        if (logsIn) {
            m_device.OnLoginRequest(id);
            m_device.OnReplySent(id);
        }
        return id;
    }
    uint32_t ConnectSub(int32_t, int number, const char *, int, int, uint32_t sessionId, int) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_subNumbers.push_back(number);
        m_subSessions.push_back(sessionId);
        const uint32_t id = m_nextId++;
        // With subsAcked at 2, numbers 1 and 2 are acknowledged, while 3 gets an id but no answer.
        if (number <= subsAcked)
            m_device.SetSession(0);
        return id;
    }

    // Script switches, atomic so that a test can change them while another thread connects.
    std::atomic<bool> reachable{true};
    std::atomic<bool> logsIn{true};
    std::atomic<int> subsAcked{1000};

    // Guards the recorded values below; a test must hold it to read them while the device may
    // still connect.
    std::mutex m_lock;
    std::string m_mainAddress;
    int m_connectPort = 0;
    int m_portSetting = 0;
    int m_timeoutMs = 0;
    int m_mains = 0;
    // Main and sub-connections draw from the same numbers: if a main gets 500, the next connection
    // gets 501.
    uint32_t m_nextId = 500;
    std::vector<int> m_subNumbers;
    std::vector<uint32_t> m_subSessions;

private:
    CDevice &m_device;
};

// A device whose registry and network module are the fakes above, the other ten modules
// recording stand-ins.
struct FakeDevice {
    // Declared before the device and so destroyed after it, which lets modules still owned by the
    // device journal their destruction.
    ModuleJournal journal;
    CDevice device{100, 0, 0};
    // These two pointers do not own: the unique_ptr filled by the factory does. They are null
    // until the factory has made the module, and are repointed if it makes another.
    FakeRegistry *registry = nullptr;
    FakeConnector *connector = nullptr;

    FakeDevice()
    {
        device.SetTimings(DeviceTimings{50, 200});
        device.SetModuleFactory([this](CDevice &d, DeviceModuleId id, std::unique_ptr<IDeviceModule> &m) {
            if (id == DeviceModuleId::DataCenter) {
                registry = new FakeRegistry(journal);
                m.reset(registry);
            } else if (id == DeviceModuleId::SvrNet) {
                connector = new FakeConnector(journal, d);
                m.reset(connector);
            } else {
                m.reset(new RecordingModule(journal, ModuleName(id)));
            }
            return true;
        });
    }
};
