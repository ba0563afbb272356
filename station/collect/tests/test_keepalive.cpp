// The keep-alive thread against the fake platform: nothing before a session, the version
// reported once, the PC clock set at start and at midnight, the officer list brought in line
// with the platform's.
#include "UploadEnv.h"

#include <memory>

namespace {

using web::json::value;

// The thread under test polls the platform with the global token, and an empty token means no
// session. Tests start the thread, log in, then change the platform's reply or the PC clock and
// wait for the effect. Both clocks are replaced before the thread is made, so no test waits in
// real time or sets the time of the machine.
class KeepAlive : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteUploadTexts(world);
        SetDevClock(clock);
        SetPcClock(pcClock);
        store = std::make_unique<VkSessionMgr>();
        store->SetSvrAddress(platform.Address(), "8080");
        // Each test begins without a session; Login() opens one when the test wants it.
        SetPlatformToken(QString());
        keepAlive = std::make_unique<VkKeepAliveThread>(store.get(), g_platformToken, &g_platformTokenLock);
        TakePendingLog();
    }
    void TearDown() override
    {
        // The thread is stopped first, since it uses the store, both clocks and the token that are
        // taken away below.
        keepAlive->StopKeepAlive();
        keepAlive.reset();
        store.reset();
        SetPcClock(nullptr);
        SetDevClock(nullptr);
        SetPlatformToken(QString());
        TakePendingLog();
    }
    void Login()
    {
        VkloginInfo info{};
        PutField(info.URL, "http://" + platform.Address());
        PutField(info.ClientID, QStringLiteral("8080"));
        char16_t token[16] = {};
        // The array's length goes along with it; 0 means success, and only then is the token
        // handed to the thread.
        ASSERT_EQ(0, VkMgrlogin(info, token, 16));
        SetPlatformToken(QString::fromUtf16(token));
    }
    void RunFor(quint64 ms)
    {
        // The span is measured on the test clock. The 60000 only limits the wait, and running into
        // that limit is not reported here.
        const quint64 until = clock->now + ms;
        WaitUntil([&] { return clock->now >= until; }, 60000);
    }
    static QDateTime At(int day, int h, int m, int s) { return QDateTime(QDate(2024, 5, day), QTime(h, m, s)); }

    TempWorld world;
    std::shared_ptr<QuickClock> clock = std::make_shared<QuickClock>();
    std::shared_ptr<TestPcClock> pcClock = std::make_shared<TestPcClock>();
    UploadPlatform platform;
    std::unique_ptr<VkSessionMgr> store;
    std::unique_ptr<VkKeepAliveThread> keepAlive;
};

TEST_F(KeepAlive, TheVersionGoesOnceAndTheClockIsSetAtStartAndAtMidnight)
{
    platform.Set(R"({"time": "2024-05-01 10:00:07"})");
    // The PC is 67 seconds behind the platform's 10:00:07, so a correct setting can be told from
    // an untouched clock.
    pcClock->SetNow(At(1, 9, 59, 0));
    keepAlive->StartKeepAlive();
    RunFor(30000);
    EXPECT_EQ(0u, platform.fake.log().as_array().size()) << "no session, no call";

    Login();
    ASSERT_TRUE(WaitUntil([&] { return pcClock->Sets().size() == 1; }));
    EXPECT_EQ(At(1, 10, 0, 7), pcClock->Sets()[0]);
    EXPECT_EQ(QStringList{R"({"Info":{"Version":"1.000.0002.4."}})"}, platform.Bodies("VersionInfo"));
    // Taking the lines empties the queue, so each poll adds to the list instead of replacing it.
    QStringList first;
    WaitUntil([&] { return !(first += TakeLogLines()).isEmpty(); });
    EXPECT_EQ(QStringList{"<T_setsystime> | 2024-05-01 09:59:00 <T_timeto> 2024-05-01 10:00:07"}, first);

    // Midnight: once in its first minute.
    platform.Set(R"({"time": "2024-05-02 00:00:11"})");
    // The PC clock decides when midnight is, while the time that gets set is the platform's,
    // 00:00:11.
    pcClock->SetNow(At(2, 0, 0, 10));
    ASSERT_TRUE(WaitUntil([&] { return pcClock->Sets().size() == 2; }));
    EXPECT_EQ(At(2, 0, 0, 11), pcClock->Sets()[1]);
    RunFor(30000);
    // Leaves the first minute, so the 90 seconds below must bring no third setting.
    pcClock->SetNow(At(2, 0, 1, 0));
    const size_t keptAlive = platform.Count("KeepAlive");
    RunFor(90000);
    EXPECT_EQ(2u, pcClock->Sets().size());
    EXPECT_EQ(1u, platform.Count("VersionInfo"));
    // 90000 ms at one call every 9000 make ten; one more or less is allowed, as the window can
    // open or close anywhere within a cycle.
    EXPECT_LE(keptAlive + 9, platform.Count("KeepAlive")) << "one every nine seconds";
    EXPECT_GE(keptAlive + 11, platform.Count("KeepAlive"));

    // A time in another form is no time: the clock refuses it, the entry is still written.
    platform.Set(R"({"time": "2024/05/03 00:00:02"})");
    pcClock->SetNow(At(3, 0, 0, 1));
    ASSERT_TRUE(WaitUntil([&] { return pcClock->Sets().size() == 3; }));
    EXPECT_FALSE(pcClock->Sets()[2].isValid());
    QStringList lines;  // the entry follows the attempt
    // Nothing follows the last token, because a refused time is written as empty text.
    WaitUntil([&] { return (lines += TakeLogLines()).contains("<T_setsystime> | 2024-05-03 00:00:01 <T_timeto> "); });
    EXPECT_TRUE(lines.contains("<T_setsystime> | 2024-05-03 00:00:01 <T_timeto> ")) << lines;

    // Stopped before the system's clock comes back, so that no cycle of the thread can reach the
    // real time of this machine.
    keepAlive->StopKeepAlive();
    SetPcClock(nullptr);
    EXPECT_FALSE(PcClock()->SetLocal(QDateTime())) << "the system's clock refuses it too";
    EXPECT_FALSE(PcClock()->SetLocal(QDateTime(QDate(1999, 12, 31), QTime(23, 0, 0))));
}

value Officer(const char *user, const char *police, const char *name, const char *dep, const char *depName, int id)
{
    // Passing true keeps the fields in the order they are added.
    value u = value::object(true);
    u["UserID"] = value::string(user);
    u["PoliceID"] = value::string(police);
    u["PoliceName"] = value::string(name);
    u["Department"] = value::string(dep);
    u["DepartmentName"] = value::string(depName);
    u["ID"] = value::number(id);
    // The platform names no cameras here, so serials in the result can only come from the
    // station's own list.
    u["DeviceID"] = value::array();
    return u;
}

void SetOfficers(UploadPlatform &platform, std::vector<value> officers)
{
    value data = value::object();
    data["users"] = value::array(std::move(officers));
    platform.fake.set(data);
}

// One text per officer, police number first, with the texts sorted so that the order of the list
// does not matter. An officer without cameras ends in a slash, as in P3/U3/Same/D/N/3/.
QString Describe(const QList<PoliceInfo> &list)
{
    QStringList out;
    for (const PoliceInfo &p : list)
        out << QStringList{p.policeId, p.userId, p.policeName, p.department, p.departmentName,
                           QString::number(p.channelId), p.devSerials.join(',')}
                   .join('/');
    out.sort();
    return out.join(' ');
}

TEST_F(KeepAlive, TheOfficerListFollowsThePlatformsWhenAsked)
{
    const auto add = [&](const char *user, const char *police, const char *name, quint16 channel, const char *dev) {
        PoliceInfo p;
        p.userId = user;
        p.policeId = police;
        p.policeName = name;
        p.department = "D";
        p.departmentName = "N";
        p.channelId = channel;
        if (*dev)
            p.devSerials << dev;
        store->AddPolice(p);
    };
    add("U1", "P1", "Old", 1, "CAM01");
    add("U2", "P2", "Gone", 2, "CAM02");
    add("U3", "P3", "Same", 3, "");
    // Officers are matched by police number. P1 gets the new name, department and channel but
    // keeps U1 and CAM01, P2 is missing and is removed, and P4 is added. The entry with empty
    // fields ends the list, so P5 behind it is not taken.
    SetOfficers(platform, {Officer("U1x", "P1", "New", "D1", "N1", 5), Officer("U3", "P3", "Same", "D", "N", 3),
                           Officer("", "P4", "Fresh", "D4", "N4", 7), Officer("", "", "", "", "", 0),
                           Officer("U5", "P5", "After the end", "D", "N", 8)});

    // Asked before there is a session: served by the first cycle that has one.
    RequestPoliceSync();
    keepAlive->StartKeepAlive();
    RunFor(30000);
    EXPECT_TRUE(PoliceSyncRequested());
    Login();
    // The request may be cleared before the list has been brought in line, hence the second wait
    // for the list itself.
    ASSERT_TRUE(WaitUntil([&] { return !PoliceSyncRequested(); }));
    const QString aligned = "P1/U1/New/D1/N1/5/CAM01 P3/U3/Same/D/N/3/ P4//Fresh/D4/N4/7/";
    WaitUntil([&] { return Describe(store->GetPoliceList()) == aligned; });
    EXPECT_EQ(aligned, Describe(store->GetPoliceList()));
    // One request leads to one call, however many cycles have passed since.
    EXPECT_EQ(1u, platform.Count("UserInfo"));

    // An empty list from the platform leaves the station without officers.
    SetOfficers(platform, {});
    RequestPoliceSync();
    ASSERT_TRUE(WaitUntil([&] { return store->GetPoliceList().isEmpty(); }));
    EXPECT_EQ(2u, platform.Count("UserInfo"));
}

} // namespace
