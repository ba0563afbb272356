// The sweep, drain and reconnect threads over the started devices, and the start-up loop
// that reads the platform address until a connection procedure succeeds.
#include "DeviceFakes.h"
#include "NetTestUtil.h"

#include "Mimora.h"
#include "ProcessObjects.h"
#include "VkSharedNames.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <cstdlib>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Checks the condition about every 2 ms on the calling thread. The condition is tested before the
// clock, so one that comes true during the last sleep still counts.
bool WaitFor(const std::function<bool()> &done, std::chrono::milliseconds limit = 5s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Writes the two options in the array layout that the address reader expects. QSettings stores
// array entries from 1, so index 1 lands under "2". The sync puts the values into the file at
// once.
void WriteOptions(QSettings &s, const QString &ip, const QVariant &port)
{
    s.beginWriteArray(QLatin1String(VkShared::kOptionsArray));
    s.setArrayIndex(VkShared::OptSvrIp);
    s.setValue(QLatin1String(VkShared::kOptionKeys[VkShared::OptSvrIp]), ip);
    s.setArrayIndex(VkShared::OptSvrPort);
    s.setValue(QLatin1String(VkShared::kOptionKeys[VkShared::OptSvrPort]), port);
    s.endArray();
    s.sync();
}

class ThreadsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The short timings are set before a test starts its threads, so that passes follow each
        // other quickly.
        g_deviceThreadTimings = DeviceThreadTimings{40, 40, 20, 20, 1};
        settings = std::make_unique<QSettings>(dir.filePath("Vaskor.conf"), QSettings::IniFormat);
        // Only the raw pointer is handed over and the fixture stays the owner, so TearDown must
        // take it back before the settings object is destroyed.
        UsePlatformSettings(settings.get());
    }
    void TearDown() override
    {
        UsePlatformSettings(nullptr);
        g_deviceThreadTimings = DeviceThreadTimings{};
    }

    // Declared before the settings, so it is destroyed after them and the folder still exists when
    // QSettings writes its last changes.
    QTemporaryDir dir;
    std::unique_ptr<QSettings> settings;
};

} // namespace

TEST_F(ThreadsTest, SweepPollsAndDrainFollowsTheDeadSocketEvent)
{
    FakeDevice f;
    ASSERT_EQ(0, f.device.Init());
    ASSERT_TRUE(f.device.Start(u"127.0.0.1", 36666));
    StartDeviceThreads();
    EXPECT_TRUE(WaitFor([&] { return f.registry->polls >= 2; }));
    // Leaves the drain thread time to run, so that a drain without a signal would show up in the
    // count.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(0, f.registry->drains.load()) << "nothing queued, nothing drained";
    f.device.GetDeadSocketEvent().SetOSEvent();
    EXPECT_TRUE(WaitFor([&] { return f.registry->drains == 1; }));
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(1, f.registry->drains.load()) << "the test consumed the event";

    const auto start = std::chrono::steady_clock::now();
    StopDeviceThreads(1000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(g_sweepThread.IsCreated());
}

TEST_F(ThreadsTest, ReconnectRebuildsTheLinkOncePerPass)
{
    // The settings name another address than the one the device is linked with below, so the final
    // address shows whether they were read again.
    WriteOptions(*settings, "10.1.1.1:7000", "7000");
    FakeDevice f;
    ASSERT_TRUE(f.device.Start(u"127.0.0.1", 36666));
    f.device.SetPlatformAddress(0, 9500, u"10.0.0.1");
    ASSERT_TRUE(f.device.ConnectPlatform());
    // Empties the journal, so that the first entry taken at the end comes from the reconnect.
    f.journal.Take();
    // Remembered before the threads start, because the close checked at the end must name the
    // session of the old link.
    const uint32_t session = g_sessionId.load();

    f.connector->reachable = false;
    f.device.RequestReconnect();
    // Capturing starts before the threads and ends after they have stopped, so no attempt prints
    // outside it.
    testing::internal::CaptureStdout();
    StartDeviceThreads();
    EXPECT_TRUE(WaitFor([&] {
        // The reconnect thread changes these counters, so they are read under the lock. The guard
        // goes with each call, which lets that thread carry on between two polls.
        std::lock_guard<std::mutex> g(f.connector->m_lock);
        // One connection came from ConnectPlatform above, so 4 means that three attempts have
        // failed since.
        return f.connector->m_mains >= 4;
    }));
    f.connector->reachable = true;
    EXPECT_TRUE(WaitFor([&] { return f.device.IsLinked() && !f.device.IsReconnectRequested(); }));
    std::this_thread::sleep_for(60ms);
    StopDeviceThreads(1000);
    const std::string out = testing::internal::GetCapturedStdout();

    int lines = 0;
    for (size_t at = out.find(kReconnectLine); at != std::string::npos; at = out.find(kReconnectLine, at + 1))
        ++lines;
    std::lock_guard<std::mutex> g(f.connector->m_lock);
    // The first connection was made before capturing began and has no line, hence the minus one.
    EXPECT_EQ(f.connector->m_mains - 1, lines) << "one line per attempt";
    EXPECT_EQ("10.1.1.1", f.connector->m_mainAddress) << "the address is read again";
    EXPECT_EQ(7000, f.connector->m_portSetting);
    const std::vector<std::string> closes = f.journal.Take();
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ("CloseUser " + std::to_string(session), closes.front());
}

TEST_F(ThreadsTest, StartUpConnectsOnceTheSettingsAllow)
{
    FakeDevice f;
    ASSERT_TRUE(f.device.Start(u"127.0.0.1", 36666));
    f.connector->reachable = false;
    std::vector<int> sleeps;
    // The callback takes the place of real sleeping, so the pauses of 1000 cost no time. Attempts
    // 1 and 2 fail; the second pause writes the settings and opens the connector, and attempt 3
    // links.
    const int attempts = ConnectUntilLinked(f.device, 1000, 10, [&](int ms) {
        sleeps.push_back(ms);
        if (sleeps.size() == 2) {
            WriteOptions(*settings, "192.168.1.10:9000", "8080");
            f.connector->reachable = true;
        }
    });
    EXPECT_EQ(3, attempts);
    EXPECT_EQ((std::vector<int>{1000, 1000, 1000}), sleeps) << "a pause also after the successful attempt";
    EXPECT_TRUE(f.device.IsLinked());
    std::lock_guard<std::mutex> g(f.connector->m_lock);
    EXPECT_EQ("192.168.1.10", f.connector->m_mainAddress);
    EXPECT_EQ(9500, f.connector->m_connectPort) << "the port in the address is not the connect port";
    EXPECT_EQ(8080, f.connector->m_portSetting);
}

// A program that cannot take its local port returns with -1, and no device thread is left to
// run on while the process ends and its objects go.
TEST_F(ThreadsTest, AProgramThatCannotStartLeavesNoDeviceThreadRunning)
{
    // Lives until the end of the test, so the port stays taken while MimoraMain tries to use it.
    const nettest::RawListener taken;
    ::setenv("MIMORA_LOCAL_PORT", std::to_string(taken.Port()).c_str(), 1);
    char name[] = "Mimora";
    // The list ends with a null pointer, as the argument list of a real main does.
    char *argv[] = {name, nullptr};
    int argc = 1;
    EXPECT_EQ(-1, MimoraMain(argc, argv));
    ::unsetenv("MIMORA_LOCAL_PORT");
    for (COSThread *t : {&g_sweepThread, &g_drainThread, &g_reconnectThread})
        EXPECT_FALSE(t->IsCreated());
}
