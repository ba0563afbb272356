// The device core: channels, module life, the connection procedure towards the platform and
// the login hand-over that ends its waits.
#include "DeviceFakes.h"

#include "Channel.h"
#include "ProcessObjects.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>

using namespace std::chrono_literals;

namespace {

// Picks the journal lines that start with the prefix and cuts it off, keeping their order: with
// "stop ", the line "stop Login" becomes "Login". The order matters because the tests compare
// whole sequences.
std::vector<std::string> Filter(const std::vector<std::string> &lines, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0)
            out.push_back(l.substr(prefix.size()));
    return out;
}

} // namespace

TEST(Device, ChannelsAndInit)
{
    CDevice device(100, 0, 0);
    EXPECT_EQ(0, device.Init());
    EXPECT_EQ(-1, device.Init()) << "initialised once";
    // Returning true without filling the pointer means "no module here" and is no failure: Start
    // goes through with every module absent. Only a false return makes Start fail, as
    // FailedStartUndoesTheModules shows.
    device.SetModuleFactory([](CDevice &, DeviceModuleId, std::unique_ptr<IDeviceModule> &) { return true; });
    ASSERT_TRUE(device.Start(u"127.0.0.1", 36666));
    EXPECT_EQ(100, device.GetChannelCount());
    EXPECT_EQ(nullptr, device.GetChannel(100));
    EXPECT_EQ(nullptr, device.GetChannel(-1));
    // Valid numbers run from 0 to 99 for 100 channels. The ASSERT guards the dereference on the
    // next line.
    ASSERT_NE(nullptr, device.GetChannel(99));
    EXPECT_EQ(99, device.GetChannel(99)->GetNumber());
    EXPECT_EQ(std::u16string(u"127.0.0.1"), device.GetLocalAddress());
    EXPECT_FALSE(device.ConnectPlatform()) << "no network module: nothing to connect with";
    {
        // The inner block releases the device map's lock before the endpoints' lock is taken, so
        // the test never holds both.
        QZTools::CReadWriteMutexLock lock(g_deviceMapLock, false, true, false);
        EXPECT_EQ(1u, g_deviceMap.count(&device));
    }
    QZTools::CReadWriteMutexLock lock(g_discoveryEndpointsLock, false, true, false);
    // The key is the port and the address as inet_addr gives it, in network byte order; the value
    // is the address as text.
    auto it = g_discoveryEndpoints.find({36666, inet_addr("127.0.0.1")});
    ASSERT_NE(g_discoveryEndpoints.end(), it);
    EXPECT_EQ("127.0.0.1", it->second);
}

TEST(Device, LeavesTheDeviceMapWhenDestroyed)
{
    auto device = std::make_unique<CDevice>(4, 0, 0);
    device->SetModuleFactory([](CDevice &, DeviceModuleId, std::unique_ptr<IDeviceModule> &) { return true; });
    ASSERT_TRUE(device->Start(u"127.0.0.1", 36666));
    // Kept only as the key to look up in the map. It dangles after the reset and must not be
    // dereferenced.
    CDevice *raw = device.get();
    device.reset();
    QZTools::CReadWriteMutexLock lock(g_deviceMapLock, false, true, false);
    EXPECT_EQ(0u, g_deviceMap.count(raw));
}

TEST(Device, ModulesStartStopAndDieInTheirOrders)
{
    {
        FakeDevice f;
        ASSERT_TRUE(f.device.Start(u"127.0.0.1", 36666));
        // Eleven modules start, though twelve are destroyed below: DataCenter has no start line.
        std::vector<std::string> expected;
        for (const char *name : {"Login", "Search", "PlayBack", "RealPlay", "Config", "ModuleDispatch", "CmdDeal",
                                 "SvrNet", "Alarm", "SysInfo", "UserAccount"})
            expected.push_back(std::string(name) + " 127.0.0.1:36666");
        EXPECT_EQ(expected, Filter(f.journal.Take(), "start "));
    }
    // A journal that outlives the device.
    ModuleJournal journal;
    {
        // Nothing stops this device explicitly, so the stop and destroy lines below come from its
        // destructor at the end of the block.
        CDevice device(2, 0, 0);
        device.SetModuleFactory([&](CDevice &, DeviceModuleId id, std::unique_ptr<IDeviceModule> &m) {
            m.reset(new RecordingModule(journal, ModuleName(id)));
            return true;
        });
        ASSERT_TRUE(device.Start(u"127.0.0.1", 1));
        journal.Take();
    }
    const std::vector<std::string> lines = journal.Take();
    // The stop order is not the start order reversed, and Config and DataCenter are not stopped at
    // all. Both do appear among the destroyed ones, so the two lists have to be maintained
    // separately.
    EXPECT_EQ((std::vector<std::string>{"CmdDeal", "RealPlay", "PlayBack", "ModuleDispatch", "SvrNet", "Search",
                                        "Login", "Alarm", "SysInfo", "UserAccount"}),
              Filter(lines, "stop "));
    EXPECT_EQ((std::vector<std::string>{"CmdDeal", "RealPlay", "PlayBack", "Config", "ModuleDispatch", "SvrNet",
                                        "Search", "Login", "DataCenter", "Alarm", "SysInfo", "UserAccount"}),
              Filter(lines, "destroy "));
}

TEST(Device, FailedStartUndoesTheModules)
{
    struct Case {
        const char *failing;
        int result;
        bool starts;
    };
    // The network module fails on anything but 0, the others below 0.
    const Case cases[] = {{"SvrNet", 6, false}, {"SvrNet", -1, false}, {"Search", -1, false}, {"Search", 3, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.failing) + " " + std::to_string(c.result));
        ModuleJournal journal;
        CDevice device(2, 0, 0);
        device.SetModuleFactory([&](CDevice &, DeviceModuleId id, std::unique_ptr<IDeviceModule> &m) {
            const std::string name = ModuleName(id);
            // Only the module named in the row gets the row's result; the others start with 0, so
            // a failed Start can be put down to that one.
            m.reset(new RecordingModule(journal, name, name == c.failing ? c.result : 0));
            return true;
        });
        EXPECT_EQ(c.starts, device.Start(u"127.0.0.1", 1));
        const std::vector<std::string> lines = journal.Take();
        if (!c.starts) {
            // Search is second in the start order and SvrNet eighth, yet both failures give the
            // same counts: the clean-up does not depend on how early the failing module comes. The
            // device is still alive here, so Start itself did the destroying, not the destructor.
            EXPECT_EQ(10u, Filter(lines, "stop ").size());
            EXPECT_EQ(12u, Filter(lines, "destroy ").size());
            EXPECT_EQ(nullptr, device.GetModule(DeviceModuleId::Login));
        }
    }

    CDevice device(2, 0, 0);
    device.SetModuleFactory([](CDevice &, DeviceModuleId id, std::unique_ptr<IDeviceModule> &) {
        return id != DeviceModuleId::CmdDeal; // out of memory on the eighth module
    });
    EXPECT_FALSE(device.Start(u"127.0.0.1", 1));
    EXPECT_EQ(nullptr, device.GetChannel(0)) << "the channels go too";
}

TEST(ConnectPlatform, MainLoginThenEverySubConnection)
{
    FakeDevice f;
    ASSERT_TRUE(f.device.Start(u"127.0.0.1", 36666));
    // The first number only turns up as the port setting and the second is the port connected to;
    // the checks below would notice if they were swapped.
    f.device.SetPlatformAddress(8080, 9500, u"192.168.1.10");
    ASSERT_TRUE(f.device.ConnectPlatform());
    EXPECT_TRUE(f.device.IsLinked());
    EXPECT_FALSE(f.device.IsReconnectRequested());
    EXPECT_EQ("192.168.1.10", f.connector->m_mainAddress);
    EXPECT_EQ(9500, f.connector->m_connectPort);
    EXPECT_EQ(8080, f.connector->m_portSetting);
    EXPECT_EQ(50, f.connector->m_timeoutMs);
    // The fake device has 100 channels, so the sub-connections are numbered from 1 to 101 without
    // a zero.
    ASSERT_EQ(101u, f.connector->m_subNumbers.size()) << "one per channel and one more";
    EXPECT_EQ(1, f.connector->m_subNumbers.front());
    EXPECT_EQ(101, f.connector->m_subNumbers.back());
    for (uint32_t s : f.connector->m_subSessions)
        EXPECT_EQ(500u, s) << "the subs name the session the login made";
    EXPECT_EQ(500u, g_sessionId.load());
    // -1 means no login is awaited; the procedure has to leave this state behind, or a later login
    // would be held back until its reply.
    EXPECT_EQ(-1, f.device.GetAwaitingLogin());
}

TEST(ConnectPlatform, FailuresCloseWhatWasOpened)
{
    struct Case {
        const char *what;
        bool reachable;
        bool logsIn;
        int subsAcked;
        std::vector<std::string> closes;
        size_t subsTried;
    };
    // Each row breaks the procedure one step later than the row before. An unreachable platform
    // leaves nothing to close, a missing login leaves the main connection 500, and a missing
    // acknowledgement leaves a sub-connection as well as the logged-in session.
    const Case cases[] = {
        {"platform unreachable", false, true, 1000, {}, 0},
        {"no login within the wait", true, false, 1000, {"CloseUnlogged 500"}, 0},
        // Sub 101 (id 601) is never acknowledged: it and the whole session go.
        {"only 100 sub-connections acknowledged", true, true, 100, {"CloseUnlogged 601", "CloseUser 500"}, 101},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice f;
        ASSERT_TRUE(f.device.Start(u"127.0.0.1", 36666));
        f.journal.Take();
        f.connector->reachable = c.reachable;
        f.connector->logsIn = c.logsIn;
        f.connector->subsAcked = c.subsAcked;
        f.device.SetPlatformAddress(0, 9500, u"10.0.0.1");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(f.device.ConnectPlatform());
        // An upper bound on real time, so that a procedure which sits out a long wait for the
        // missing answer fails here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_FALSE(f.device.IsLinked());
        std::vector<std::string> closes;
        // Compares by hand instead of through Filter, which would cut the prefix off: the expected
        // lines need their full names to tell CloseUnlogged from CloseUser.
        for (const std::string &l : f.journal.Take())
            if (l.compare(0, 5, "Close") == 0)
                closes.push_back(l);
        EXPECT_EQ(c.closes, closes);
        EXPECT_EQ(c.subsTried, f.connector->m_subNumbers.size());
    }
}

TEST(LoginHandOver, SessionFollowsTheAnsweredLogin)
{
    CDevice device(1, 0, 0);
    // The session id is a global that other tests in this process change as well, for instance to
    // 500, so it is set to a known value first.
    g_sessionId = 0;
    // No login awaited: a login replaces the session at once.
    device.OnLoginRequest(77);
    EXPECT_EQ(77u, g_sessionId.load());
    EXPECT_EQ(-1, device.GetAwaitingLogin());

    // Awaited: the login marks it answered; the session moves when its reply has gone out.
    device.SetAwaitingLogin(0);
    device.OnLoginRequest(88);
    EXPECT_EQ(1, device.GetAwaitingLogin());
    EXPECT_EQ(77u, g_sessionId.load());
    device.OnLoginRequest(99);
    EXPECT_EQ(1, device.GetAwaitingLogin()) << "a second login changes nothing";
    device.OnReplySent(88);
    EXPECT_EQ(88u, g_sessionId.load());
    EXPECT_EQ(-1, device.GetAwaitingLogin());
    // The state is back at -1 by now, so a reply to 55 finds no login to complete.
    device.OnReplySent(55);
    EXPECT_EQ(88u, g_sessionId.load()) << "later replies leave the session alone";

    device.SetSession(0);
    EXPECT_EQ(88u, g_sessionId.load()) << "a sub-connection login only signals";
}

TEST(LoginHandOver, ReconnectOnlyWhileLinked)
{
    FakeDevice f;
    ASSERT_TRUE(f.device.Start(u"127.0.0.1", 36666));
    // A request made before the link exists is dropped, not remembered: the same call has to be
    // repeated after ConnectPlatform to take effect.
    f.device.RequestReconnect();
    EXPECT_FALSE(f.device.IsReconnectRequested());
    f.device.SetPlatformAddress(0, 9500, u"10.0.0.1");
    ASSERT_TRUE(f.device.ConnectPlatform());
    f.device.RequestReconnect();
    EXPECT_TRUE(f.device.IsReconnectRequested());
}

TEST(Channel, AttachmentsByConnectionAndChannel)
{
    // The device is never started; the channel only needs a pointer to it. Declaring it first
    // makes it outlive the channel.
    CDevice device(4, 0, 0);
    CChannel channel(&device, 2);
    EXPECT_EQ(1, channel.Attach(10, 2, 5));
    EXPECT_EQ(1, channel.Attach(10, 2, 0));
    ASSERT_EQ(1u, channel.GetAttachments().size()) << "one entry per connection and channel";
    EXPECT_EQ(1u, channel.GetAttachments()[0].kind);
    // The sub number is one above channel number 2, which gives 3.
    EXPECT_EQ(3u, channel.GetAttachments()[0].subNumber);
    channel.Attach(10, 3, 0);
    channel.Attach(11, 2, 0);
    // Both values must match for an entry to go: this removes (10, 3) and leaves (10, 2) and (11,
    // 2), hence the count of 2.
    channel.Detach(10, 3);
    EXPECT_EQ(2u, channel.GetAttachments().size());
    channel.Detach(10, 2);
    channel.Detach(11, 2);
    EXPECT_TRUE(channel.GetAttachments().empty());
    EXPECT_EQ(4, channel.SetState(4));
    EXPECT_EQ(4, channel.GetState());
    // A new entry, so that Clear has something to drop without a matching Detach.
    channel.Attach(12, 0, 0);
    channel.Clear();
    EXPECT_TRUE(channel.GetAttachments().empty());
}
