// The network and login modules with the device's whole connection procedure over a fake
// platform: registration packets, the login against the configured account, the
// sub-connections, refusals on the connection that asked, lost links, and the alarm pushes.
#include "FakeDevicePlatform.h"
#include "NetTestUtil.h"
#include "ProtocolTestUtil.h"

#include "AlarmMdl.h"
#include "DataCenter.h"
#include "Device.h"
#include "LoginGuard.h"
#include "ProcessObjects.h"
#include "SvrNetMdl.h"
#include "nettool/TPObject.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <numeric>

using namespace std::chrono_literals;
using nettest::FakeClock;
using nettest::FreePort;
using nettest::WaitFor;
using testkit::DevConnection;
using testkit::DevPacket;
using testkit::FakeDevicePlatform;
using testkit::MakeDevPacket;

namespace {

constexpr char kUser[] = "operator1";
constexpr char kPassword[] = "pass-word-1";

// A login request: the short form in the header when both texts fit 8 bytes, else the body.
DevPacket Login(const std::string &user, const std::string &password)
{
    if (user.size() <= 8 && password.size() <= 8) {
        DevPacket p = MakeDevPacket(0xA0);
        std::memcpy(&p[8], user.data(), user.size());
        std::memcpy(&p[16], password.data(), password.size());
        return p;
    }
    const std::string body = user + "&&" + password;
    return MakeDevPacket(0xA0, DevPacket(body.begin(), body.end()));
}

DevPacket SubLogin(uint32_t session, uint8_t number)
{
    DevPacket p = MakeDevPacket(0xF1, {}, {{12, 1}, {13, number}});
    DevProto::PutU32(&p[8], session);
    return p;
}

bool IsRegistration(const DevPacket &p)
{
    return p.size() == 64 && p[0] == 0xB4 && p[3] == 0;
}

class Platform : public ::testing::Test {
protected:
    static constexpr int kChannels = 4;

    void SetUp() override
    {
        device.SetTimings(DeviceTimings{2000, 2000});
        device.SetDeviceAccount({kUser, kPassword});
        device.SetDiscoveryPort(FreePort(SOCK_DGRAM));
        ASSERT_EQ(0, device.Init());
        ASSERT_TRUE(device.Start(u"127.0.0.1", localPort.Port()));
        device.SetPlatformAddress(8080, platform.Port(), u"127.0.0.1");
        registry = dynamic_cast<CDataCenter *>(device.GetModule(DeviceModuleId::DataCenter));
        ASSERT_NE(nullptr, registry);
    }

    // The platform's script: logs in on each main connection with the logins in turn (the next
    // after a refusal), acknowledges each sub-connection under the session it names.
    void Answer(DevConnection &c, const DevPacket &p)
    {
        std::lock_guard<std::mutex> lock(scriptLock);
        if (IsRegistration(p) && p[28] == 0) {
            attempts[&c] = 0;
            if (strayAtLogin)
                strays.push_back(testkit::ConnectToDevice(platform.Port()));
        } else if (IsRegistration(p)) {
            if (acknowledge)
                c.Send(SubLogin(U32At(p, 24), p[28]));
            return;
        } else if (!(p[0] == 0xB0 && p[8] != 0 && attempts.count(&c))) {
            return;
        }
        int &attempt = attempts[&c];
        if (attempt < int(logins.size()))
            c.Send(Login(logins[size_t(attempt)].first, logins[size_t(attempt)].second));
        ++attempt;
    }

    DevPacket Read(DevConnection *c)
    {
        DevPacket p;
        EXPECT_TRUE(c->ReadPacket(p, 3s));
        if (p.empty())
            p.assign(32, 0);
        return p;
    }

    // Skips to the first packet with the command.
    void ReadUntil(DevConnection *c, uint8_t command)
    {
        DevPacket p;
        while (c->ReadPacket(p, 3s) && p[0] != command) {
        }
    }

    // Connects and checks the procedure's first packets; the main connection and the session.
    DevConnection *Link()
    {
        EXPECT_TRUE(device.ConnectPlatform());
        DevConnection *main = platform.WaitConnection(0);
        EXPECT_NE(nullptr, main);
        session = g_sessionId.load();
        return main;
    }

    FakeDevicePlatform platform{[this](DevConnection &c, const DevPacket &p) { Answer(c, p); }};
    std::mutex scriptLock;
    std::vector<std::pair<std::string, std::string>> logins{{kUser, kPassword}};
    std::map<DevConnection *, int> attempts;
    bool acknowledge = true;
    bool strayAtLogin = false;
    std::vector<std::unique_ptr<DevConnection>> strays; // silent connections from elsewhere

    nettest::ReservedPort localPort;
    CDevice device{kChannels, 0, 0};
    CDataCenter *registry = nullptr;
    uint32_t session = 0;
};

} // namespace

TEST(DeviceAccount, ComparedWholeAsTheLoginCarriesIt)
{
    auto field = [](const char *text, size_t n) {
        std::array<char, 16> f{};
        std::memcpy(f.data(), text, n);
        return f;
    };
    struct Case {
        const char *what;
        DeviceAccount configured;
        std::array<char, 16> user, password;
        bool accepted;
    };
    const Case cases[] = {
        {"the same", {"admin", "secret"}, field("admin", 5), field("secret", 6), true},
        {"16 bytes, no terminator", {"abcdefghijklmnop", "p"}, field("abcdefghijklmnop", 16), field("p", 1), true},
        {"15 of 16 bytes", {"abcdefghijklmno", "p"}, field("abcdefghijklmnop", 16), field("p", 1), false},
        {"bytes behind the terminator", {"admin", "secret"}, field("admin\0zz", 8), field("secret\0q", 8), true},
        {"wrong password", {"admin", "secret"}, field("admin", 5), field("secreT", 6), false},
        {"a prefix of the password", {"admin", "secret"}, field("admin", 5), field("secre", 5), false},
        {"nothing configured", {"", ""}, field("", 0), field("", 0), false},
        {"configured name too long", {"abcdefghijklmnopq", "p"}, field("abcdefghijklmnop", 16), field("p", 1), false},
    };
    for (const Case &c : cases) {
        CDevice device(1, 0, 0);
        device.SetDeviceAccount(c.configured);
        char user[16], password[16];
        std::memcpy(user, c.user.data(), 16);
        std::memcpy(password, c.password.data(), 16);
        EXPECT_EQ(c.accepted, device.CheckDeviceAccount(user, password)) << c.what;
    }
}

// In virtual time: each guess asks again, and is let through at the first moment it may be.
TEST(LoginGuard, GuessesOfOneAddressWaitLongerAndLongerAndNoOtherAddressWaits)
{
    // The waits are the same where the tick wraps.
    for (const uint32_t start : {1000000u, 0xFFFFFFFFu - 60000u}) {
        SCOPED_TRACE(start);
        CLoginGuard guard;
        uint32_t now = start;
        const auto guess = [&](const std::string &peer) {
            const uint32_t asked = now;
            for (uint32_t wait; (wait = guard.Admit(peer, now)) > 0;) {
                EXPECT_LE(wait, CLoginGuard::kMaxDelayMs);
                now += wait;
            }
            return now - asked;
        };
        std::vector<uint32_t> waits;
        for (int i = 0; i < 50; ++i)
            waits.push_back(guess("127.0.0.1"));
        EXPECT_EQ(std::vector<uint32_t>(CLoginGuard::kFreeAttempts, 0u),
                  std::vector<uint32_t>(waits.begin(), waits.begin() + CLoginGuard::kFreeAttempts));
        EXPECT_GT(waits[CLoginGuard::kFreeAttempts], 0u);
        EXPECT_TRUE(std::is_sorted(waits.begin(), waits.end()));
        EXPECT_GE(std::accumulate(waits.begin(), waits.end(), uint64_t(0)), 10 * 60 * 1000u)
            << "fifty guesses take ten minutes at least";
        EXPECT_EQ(0u, guard.Admit("127.0.0.2", now)) << "another address";

        // The right account is let through after its wait; then the address starts afresh.
        EXPECT_EQ(CLoginGuard::kMaxDelayMs, guess("127.0.0.1"));
        guard.Accepted("127.0.0.1");
        EXPECT_EQ(0u, guess("127.0.0.1"));
        // So does an address quiet for long enough, and only then.
        for (int i = 0; i < 8; ++i)
            guess("127.0.0.3");
        now += CLoginGuard::kForgetMs;
        EXPECT_EQ(0u, guess("127.0.0.3"));
        EXPECT_EQ(CLoginGuard::kMaxDelayMs, guess("127.0.0.3")) << "still counted";
        now += CLoginGuard::kForgetMs + 1;
        std::vector<uint32_t> fresh;
        for (uint32_t i = 0; i <= CLoginGuard::kFreeAttempts; ++i)
            fresh.push_back(guess("127.0.0.3"));
        EXPECT_EQ(CLoginGuard::kFirstDelayMs, fresh.back());
        fresh.pop_back();
        EXPECT_EQ(std::vector<uint32_t>(CLoginGuard::kFreeAttempts, 0u), fresh);
    }
}

TEST(SvrNet, ListenersAndRegistrationPackets)
{
    CDevice device(1, 0, 0);
    ASSERT_EQ(0, device.Init());
    const nettest::ReservedPort reserved;
    const int port = reserved.Port();
    struct Case {
        int first, last;
        int result, listeners;
    };
    for (const Case &c : {Case{port, port, 0, 1}, Case{port, port - 1, 0, 1}}) {
        CSvrNetMdl net(device);
        EXPECT_EQ(c.result, net.Start(g_toolkitContext.load(), "127.0.0.1", c.first, c.last));
        EXPECT_EQ(c.listeners, net.GetListenerCount());
        net.Stop();
        EXPECT_EQ(0, net.GetListenerCount());
        EXPECT_EQ(0, net.Stop()) << "twice is harmless";
    }
    nettest::RawListener taken;
    CSvrNetMdl net(device);
    EXPECT_EQ(6, net.Start(g_toolkitContext.load(), "127.0.0.1", taken.Port(), taken.Port()));
    EXPECT_EQ(0, net.GetListenerCount());

    struct Registration {
        int portSetting;
        uint32_t session, number;
        std::string text;
    };
    for (const Registration &r : {Registration{8080, 0, 0, "8080"}, Registration{0, 0, 0, "0"},
                                  Registration{-1, 77, 101, "-1"}}) {
        uint8_t p[CSvrNetMdl::kRegistrationSize];
        std::memset(p, 0xEE, sizeof p);
        CSvrNetMdl::BuildRegistration(p, r.portSetting, r.session, r.number);
        Bytes expected(64, 0);
        expected[0] = 0xB4;
        expected[4] = 32;
        expected[8] = 7;
        DevProto::PutU32(&expected[24], r.session);
        expected[28] = uint8_t(r.number);
        std::copy(r.text.begin(), r.text.end(), expected.begin() + 32);
        EXPECT_EQ(ToHex(expected), ToHex(Bytes(p, p + 64))) << r.text;
    }
}

TEST_F(Platform, ConnectsRegistersLogsInAndOpensEverySubConnection)
{
    logins = {{kUser, "wrong"}, {kUser, kPassword}};
    DevConnection *main = Link();
    ASSERT_NE(nullptr, main);
    EXPECT_TRUE(device.IsLinked());

    const DevPacket registration = Read(main);
    ASSERT_TRUE(IsRegistration(registration));
    EXPECT_EQ(0u, U32At(registration, 24));
    EXPECT_EQ(0, registration[28]);
    EXPECT_EQ("8080", std::string(registration.begin() + 32, registration.begin() + 36));

    const DevPacket refused = Read(main);
    EXPECT_EQ((Bytes{0xB0, 1, 1, kChannels}), (Bytes{refused[0], refused[8], refused[9], refused[10]}));
    EXPECT_EQ(0u, U32At(refused, 16));
    const DevPacket accepted = Read(main);
    EXPECT_EQ((Bytes{0xB0, 0, 0, kChannels, 0x50}),
              (Bytes{accepted[0], accepted[8], accepted[9], accepted[10], accepted[3]}));
    EXPECT_EQ(session, U32At(accepted, 16)) << "the session is the main connection's id";

    ASSERT_EQ(size_t(kChannels + 2), platform.ConnectionCount());
    for (int n = 1; n <= kChannels + 1; ++n) {
        DevConnection *sub = platform.WaitConnection(size_t(n));
        const DevPacket r = Read(sub);
        ASSERT_TRUE(IsRegistration(r));
        EXPECT_EQ(session, U32At(r, 24));
        EXPECT_EQ(n, r[28]);
        const DevPacket ack = Read(sub);
        EXPECT_EQ((Bytes{0xF1, 1, uint8_t(n), 0}), (Bytes{ack[0], ack[12], ack[13], ack[14]})) << n;
        EXPECT_EQ(session, U32At(ack, 8));
        EXPECT_TRUE(registry->HasConnection(session, uint32_t(n)));
    }
    EXPECT_EQ(1u, registry->GetUserCount());
    EXPECT_EQ(0u, registry->GetPendingCount());

    // Keep-alives are answered on the connection they came on; a logout is not answered.
    DevConnection *sub3 = platform.WaitConnection(3);
    sub3->Send(MakeDevPacket(0xA1));
    EXPECT_EQ(MakeDevPacket(0xB1), Read(sub3));
    main->Send(MakeDevPacket(0x0A));
    main->Send(MakeDevPacket(0xA1));
    EXPECT_EQ(MakeDevPacket(0xB1), Read(main)) << "nothing before the keep-alive's reply";
    EXPECT_TRUE(registry->HasConnection(session, 0)) << "still logged in";
}

// Other tests' port probes and retrying programs reach whichever platform has the number now.
TEST_F(Platform, SilentConnectionsFromElsewhereAreNotTheDevices)
{
    strays.push_back(testkit::ConnectToDevice(platform.Port()));
    strayAtLogin = true;
    DevConnection *main = Link();
    ASSERT_NE(nullptr, main);
    ASSERT_TRUE(device.IsLinked());
    {
        std::lock_guard<std::mutex> lock(scriptLock);
        ASSERT_EQ(2u, strays.size());
        ASSERT_NE(nullptr, strays[1]) << "made while the device logged in";
    }
    EXPECT_EQ(size_t(kChannels + 2), platform.ConnectionCount());
    for (int n = 0; n <= kChannels + 1; ++n) {
        const DevPacket r = Read(platform.WaitConnection(size_t(n)));
        ASSERT_TRUE(IsRegistration(r)) << n;
        EXPECT_EQ(n, r[28]);
    }
}

TEST_F(Platform, RefusalsGoBackOnTheConnectionThatAsked)
{
    Link();
    auto local = testkit::ConnectToDevice(uint16_t(localPort.Port()));
    ASSERT_NE(nullptr, local);
    // The session's own sub-connection 2 exists; another connection asking for the number is
    // refused, on itself, and takes nothing from it.
    local->Send(SubLogin(session, 2));
    const DevPacket refused = Read(local.get());
    EXPECT_EQ((Bytes{0xF1, 2, 1}), (Bytes{refused[0], refused[13], refused[14]}));
    DevConnection *sub2 = platform.WaitConnection(2);
    Read(sub2);
    Read(sub2);
    sub2->Send(MakeDevPacket(0xA1));
    EXPECT_EQ(MakeDevPacket(0xB1), Read(sub2));
    // The same for a number that is free: only the device's own connections become one.
    local->Send(SubLogin(session, 9));
    EXPECT_EQ(1, Read(local.get())[14]);
    EXPECT_FALSE(registry->HasConnection(session, 9));

    // A login with the wrong account is answered here, and leaves it pending.
    local->Send(Login("admin", "admin"));
    const DevPacket login = Read(local.get());
    EXPECT_EQ((Bytes{0xB0, 1}), (Bytes{login[0], login[8]}));
    EXPECT_EQ(1u, registry->GetPendingCount());
    EXPECT_EQ(session, g_sessionId.load());
    // Whatever it asks goes unanswered until it logs in: the user list holds the password.
    local->Send(MakeDevPacket(0xA6, {}, {{8, 9}}));
    DevPacket none;
    EXPECT_FALSE(local->ReadPacket(none, 300ms));
}

TEST_F(Platform, APlatformThatNeverLogsInIsDropped)
{
    device.SetTimings(DeviceTimings{2000, 300});
    logins.clear();
    EXPECT_FALSE(device.ConnectPlatform());
    DevConnection *main = platform.WaitConnection(0);
    ASSERT_NE(nullptr, main);
    EXPECT_EQ(0u, registry->GetPendingCount());
    EXPECT_EQ(1u, registry->GetDeadCount()) << "queued for the drain thread";
    registry->DrainDead();
    EXPECT_TRUE(main->WaitClosed());
    EXPECT_FALSE(device.IsLinked());
}

TEST_F(Platform, LosingAnOpenedConnectionAsksForAReconnection)
{
    Link();
    ASSERT_TRUE(device.IsLinked());
    {
        auto local = testkit::ConnectToDevice(uint16_t(localPort.Port()));
        ASSERT_TRUE(WaitFor([&] { return registry->GetPendingCount() == 1; }));
        local->Close(true);
        ASSERT_TRUE(WaitFor([&] { return registry->GetPendingCount() == 0; }));
    }
    EXPECT_FALSE(device.IsReconnectRequested()) << "a connection accepted by the listener";
    platform.WaitConnection(3)->Close(true);
    EXPECT_TRUE(WaitFor([&] { return device.IsReconnectRequested(); }));
    EXPECT_TRUE(WaitFor([&] { return !registry->HasConnection(session, 3); }));
    EXPECT_TRUE(registry->HasConnection(session, 2)) << "the reconnection closes the rest, not the loss";
}

TEST_F(Platform, PushesReachEverySubscriber)
{
    auto *alarm = dynamic_cast<CAlarmMdl *>(device.GetModule(DeviceModuleId::Alarm));
    ASSERT_NE(nullptr, alarm);
    EXPECT_EQ(0, alarm->PushAlarm(1, {1})) << "no subscriber";

    DevConnection *main = Link();
    DevConnection *sub2 = platform.WaitConnection(2);
    ReadUntil(main, 0xB0);
    ReadUntil(sub2, 0xF1);
    const std::string attach = R"({"id":41,"method":"eventManager.attach","session":12})";
    DevPacket json = MakeDevPacket(0xF6, DevPacket(attach.begin(), attach.end()));
    DevProto::PutU32(&json[16], uint32_t(attach.size()));
    DevProto::PutU32(&json[24], 12);
    main->Send(json);
    const std::string reply = BodyText(Read(main));
    const size_t at = reply.find("\"SID\" : ");
    ASSERT_NE(std::string::npos, at) << reply;
    const int sid = std::stoi(reply.substr(at + 8));

    const DevPacket subscription = MakeDevPacket(0x68, {}, {{12, 1}});
    main->Send(subscription);
    EXPECT_EQ(0x69, Read(main)[0]);
    sub2->Send(subscription);
    EXPECT_EQ(0x69, Read(sub2)[0]);

    EXPECT_EQ(1, alarm->PushAlarm(1, {1, 3}));
    for (DevConnection *c : {main, sub2}) {
        const DevPacket p = Read(c);
        ASSERT_EQ(36u, p.size());
        EXPECT_EQ((Bytes{0x69, 2, 1}), (Bytes{p[0], p[8], p[12]}));
        EXPECT_EQ(0x0Au, U32At(p, 32)) << "channels 1 and 3";
    }

    alarm->SetClock([] { return time_t(1700000000); });
    tzset();
    EXPECT_EQ(1, alarm->PushEventStream({3}, {1}, 0));
    const std::string expected =
        "{ \"id\" : null, \"method\" : \"client.notifyEventStream\", \"params\" : { \"SID\" : " +
        std::to_string(sid) +
        ", \"eventList\" : [ { \"Action\" : \"Start\", \"Code\" : \"AlarmLocal\", \"Data\" : { \"SenseMethod\" : "
        "\"PassiveInfrared\", \"UTC\" : " +
        std::to_string(1700000000L - timezone) + " }, \"Index\" : 3 } ] } }\n";
    // The sub-connection belongs to the session: the same attachment.
    for (DevConnection *c : {main, sub2}) {
        const DevPacket p = Read(c);
        EXPECT_EQ(0xF6, p[0]);
        EXPECT_EQ(expected, BodyText(p));
        EXPECT_EQ(expected.size(), U32At(p, 4));
        EXPECT_EQ(expected.size(), U32At(p, 16));
        EXPECT_EQ(41u, U32At(p, 8)) << "the last attach request's id";
        EXPECT_EQ(12u, U32At(p, 24)) << "the attach session";
    }
    EXPECT_EQ(0, alarm->PushEventStream({3}, {8}, 0)) << "no such sense method: nothing sent";
}

// Guesses from one address over the local listener, in the toolkit's virtual time: the address
// waits longer and longer whichever connection it uses, holding no thread of the device, while
// another address is answered at once; the right account still gets in.
TEST_F(Platform, GuessesOfOneAddressWaitLongerAndLongerWhileOthersAreServedAtOnce)
{
    FakeClock clock; // stands still unless advanced
    const uint16_t port = uint16_t(localPort.Port());
    const DevPacket wrong = Login(kUser, "guess");
    const auto refused = [&](DevConnection *c) {
        const DevPacket p = Read(c);
        return p[0] == 0xB0 && p[8] == 1;
    };
    const auto quiet = [](DevConnection *c, std::chrono::milliseconds time) {
        DevPacket none;
        return !c->ReadPacket(none, time);
    };

    auto a = testkit::ConnectToDevice(port);
    ASSERT_NE(nullptr, a);
    for (uint32_t i = 0; i < CLoginGuard::kFreeAttempts; ++i) {
        a->Send(wrong);
        EXPECT_TRUE(refused(a.get())) << i;
    }
    // The next guess waits, and so do the address's guesses on new connections, more of them
    // than the device has threads to deliver packets with.
    a->Send(wrong);
    std::vector<std::unique_ptr<DevConnection>> others;
    for (int i = 0; i < 2 * NET_TOOL::TPObject::GetPollThreadCount(); ++i) {
        others.push_back(testkit::ConnectToDevice(port));
        ASSERT_NE(nullptr, others.back());
        others.back()->Send(wrong);
    }
    // One that goes on sending while its guess waits is dropped, not waited for.
    auto flood = testkit::ConnectToDevice(port);
    ASSERT_NE(nullptr, flood);
    DevPacket many;
    for (int i = 0; i < 8000; ++i)
        many.insert(many.end(), wrong.begin(), wrong.end());
    ASSERT_TRUE(flood->Send(many));
    EXPECT_TRUE(WaitFor([&] { return registry->GetDeadCount() == 1; }));
    registry->DrainDead();
    EXPECT_TRUE(flood->WaitClosed());

    // Another address is answered at once, wrong and right.
    auto b = testkit::ConnectToDevice(port, nullptr, "127.0.0.2");
    ASSERT_NE(nullptr, b);
    b->Send(wrong);
    EXPECT_TRUE(refused(b.get()));
    b->Send(Login(kUser, kPassword));
    const DevPacket in = Read(b.get());
    EXPECT_EQ((Bytes{0xB0, 0}), (Bytes{in[0], in[8]}));
    EXPECT_TRUE(quiet(a.get(), 300ms)) << "answered while the clock stood still";
    for (auto &c : others)
        EXPECT_TRUE(quiet(c.get(), 1ms));
    others.clear();
    ASSERT_TRUE(WaitFor([&] { return registry->GetPendingCount() == 1; }));
    registry->DrainDead();

    // The fourth guess is answered once its wait is over, and not before.
    FakeClock::Advance(CLoginGuard::kFirstDelayMs - 1);
    EXPECT_TRUE(quiet(a.get(), 300ms));
    FakeClock::Advance(1);
    EXPECT_TRUE(refused(a.get()));
    // Up to fifty: the waits reach their longest and stay there.
    for (uint32_t n = CLoginGuard::kFreeAttempts + 2; n <= 50; ++n) {
        a->Send(wrong);
        if (n == 9) {
            FakeClock::Advance(CLoginGuard::kMaxDelayMs - 1);
            EXPECT_TRUE(quiet(a.get(), 300ms));
            FakeClock::Advance(1);
        } else {
            FakeClock::Advance(CLoginGuard::kMaxDelayMs);
        }
        EXPECT_TRUE(refused(a.get())) << n;
    }
    a->Send(Login(kUser, kPassword));
    FakeClock::Advance(CLoginGuard::kMaxDelayMs);
    const DevPacket last = Read(a.get());
    EXPECT_EQ((Bytes{0xB0, 0}), (Bytes{last[0], last[8]}));
    EXPECT_EQ(2u, registry->GetUserCount());
    // Logged in, the address starts afresh.
    auto again = testkit::ConnectToDevice(port);
    ASSERT_NE(nullptr, again);
    again->Send(wrong);
    EXPECT_TRUE(refused(again.get()));
}
