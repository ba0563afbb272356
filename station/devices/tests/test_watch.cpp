// The device watch thread, one pass at a time in virtual time: alarm tones, queued logouts
// and battery polls.
#include "DevTestEnv.h"
#include "VkCheckStorageStatus.h"
#include "VkDevLibs.h"
#include "VkDeviceItem.h"
#include "VkDevicePanel.h"
#include "VkToneSink.h"

#include "netsdk/NetSdkFake.h"

#include <QSignalSpy>

#include <map>
#include <memory>
#include <vector>

namespace {

// Records each tone with the virtual time it started at; may cancel the alarm mid-run.
class RecordingTones : public VkToneSink {
public:
    // Held for tones: the watch thread appends to it while the test body takes from it.
    std::mutex lock;
    std::vector<std::pair<int, int>> tones;
    // While null, runs play out in full. When set, the second tone recorded since the last Take
    // cancels the alarm from inside the run.
    VkCheckStorageStatus *cancelAfterSecond = nullptr;

    void PlayTone(int hz, int ms) override
    {
        std::lock_guard<std::mutex> g(lock);
        tones.emplace_back(hz, ms);
        // The size counts tones since the last Take, so a test must empty the list before it
        // relies on the cancel.
        if (cancelAfterSecond && tones.size() == 2)
            cancelAfterSecond->SetAlarmSound(false);
    }
    std::vector<std::pair<int, int>> Take()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::pair<int, int>> out;
        // The swap leaves tones empty, so each Take returns only what was played since the one
        // before.
        out.swap(tones);
        return out;
    }
};

// Pairs are {hz, ms}: five one-second tones, falling from 5000 to 1000 Hz.
const std::vector<std::pair<int, int>> kRun{{5000, 1000}, {4000, 1000}, {3000, 1000}, {2000, 1000}, {1000, 1000}};

// Battery levels by device number; every other device fails to answer.
std::map<int, int> g_levels;
// Device numbers in the order they were queried. There is no lock here, so tests read and clear it
// only between passes.
std::vector<int> g_asked;
const VkUsbCalls kBatteries{nullptr, nullptr, nullptr, nullptr, [](int devNo, int &level) {
                                // Noted before the lookup, so a query that then fails still counts
                                // as asked.
                                g_asked.push_back(devNo);
                                auto it = g_levels.find(devNo);
                                // This 100 is a non-zero return code, not a battery level. The
                                // level argument stays unwritten on this path.
                                if (it == g_levels.end())
                                    return 100;
                                level = it->second;
                                return 0;
                            },
                            nullptr};

// Debug lines with the virtual time they were written at.
QStringList g_debug;
// Borrowed from the fixture and dereferenced by captureDebug, so it must be set before that
// handler is installed.
VirtualClock *g_debugClock = nullptr;
void captureDebug(QtMsgType, const QMessageLogContext &, const QString &msg)
{
    g_debug << QString::number(g_debugClock->NowMs()) + " " + msg;
}

class Watch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clock, tone sink and map source are in place before Start, so the thread's first pass
        // already uses them.
        SetDevClock(clock);
        watch.SetToneSink(tones);
        watch.SetDevMapSource([this] { return map; });
        NetSdkFake_Reset();
        CLIENT_Init(nullptr, 0);
        watch.Start();
    }
    void TearDown() override
    {
        // The thread ends first, because the lines below reset the fake SDK, the USB calls and the
        // clock and delete the tiles it works with.
        watch.Stop();
        CLIENT_Cleanup();
        NetSdkFake_Reset();
        SetUsbCalls(nullptr);
        SetDevClock(nullptr);
        qDeleteAll(map);
    }
    // Makes a tile, puts it in the map under slot and leaves its ownership with the fixture. A
    // devFrom outside the three branches, such as kFree, leaves the tile as constructed.
    VkDeviceItem *Tile(int slot, int devNo, int devFrom)
    {
        auto *t = new VkDeviceItem(nullptr, nullptr);
        const QString serial = QStringLiteral("SN%1").arg(devNo);
        if (devFrom == VkDeviceItem::kFromUsb)
            t->SetUsbDev(devNo, serial);
        else if (devFrom == VkDeviceItem::kFromNet)
            t->SetNetDev(devNo, serial, 5);
        else if (devFrom == VkDeviceItem::kFromDisk)
            t->SetUDiskDev(devNo, serial, QStringLiteral("/media/cam"), QString(), QString());
        map.insert(slot, t);
        return t;
    }

    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<RecordingTones> tones = std::make_shared<RecordingTones>();
    QSemaphore semaphore{0};
    // Declared after the semaphore it points to, so it is destroyed before it.
    VkCheckStorageStatus watch{&semaphore, nullptr};
    QMap<int, VkDeviceItem *> map;
};

TEST_F(Watch, AlarmSoundsInRunsOfFiveTonesForFiveMinutes)
{
    QSignalSpy finished(&watch, &VkCheckStorageStatus::AlarmFinished);
    ASSERT_TRUE(clock->Step());
    EXPECT_TRUE(tones->Take().empty()) << "no alarm, no tone";

    const quint64 start = clock->now;
    watch.SetAlarmSound(true);
    ASSERT_TRUE(clock->Step());
    EXPECT_EQ(kRun, tones->Take());

    // The pass's own pause adds 100 ms: this pass runs at 4:59 and still sounds.
    clock->now = start + 299000 - 100;
    ASSERT_TRUE(clock->Step());
    EXPECT_EQ(kRun, tones->Take());
    EXPECT_EQ(0, finished.count());

    // At 5:00 the alarm ends without a tone, and stays ended.
    clock->now = start + 300000 - 100;
    // With the 100 ms pause this pass lands exactly on 300000 ms, so the limit itself already ends
    // the alarm. The second pass shows that neither a tone nor a second signal follows.
    ASSERT_TRUE(clock->Step());
    ASSERT_TRUE(clock->Step());
    EXPECT_TRUE(tones->Take().empty());
    EXPECT_EQ(1, finished.count());

    // Cancelled before the pass: nothing; cancelled during a run: the run stops there.
    watch.SetAlarmSound(true);
    watch.SetAlarmSound(false);
    ASSERT_TRUE(clock->Step());
    EXPECT_TRUE(tones->Take().empty());
    tones->cancelAfterSecond = &watch;
    watch.SetAlarmSound(true);
    ASSERT_TRUE(clock->Step());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{5000, 1000}, {4000, 1000}}), tones->Take());
    // Still the one signal from the expiry above: a cancelled alarm does not emit AlarmFinished.
    EXPECT_EQ(1, finished.count());
}

TEST_F(Watch, QueuedLoginsAreLoggedOutInOrderTenMillisecondsApart)
{
    ASSERT_EQ(0, NetSdkFake_Configure(R"({"address": "192.168.1.64"})"));
    NetSdkDeviceInfo info{};
    int error = 0;
    const int32_t a = CLIENT_Login("192.168.1.64", 37777, "u", "p", &info, &error);
    const int32_t b = CLIENT_Login("192.168.1.64", 37777, "u", "p", &info, &error);
    ASSERT_TRUE(a > 0 && b > 0);

    g_debugClock = clock.get();
    g_debug.clear();
    const QtMessageHandler old = qInstallMessageHandler(captureDebug);
    // The later login is queued first, so the expected order can only come from the queue and not
    // from the order of the logins.
    watch.QueueLogout(b);
    watch.QueueLogout(a);
    // The first logout is due at t and the second at t + 10: from a clock at 500 that gives 600
    // and 610.
    const quint64 t = clock->now + 100;  // after the pass's pause
    ASSERT_TRUE(clock->Step());
    qInstallMessageHandler(old);

    EXPECT_EQ((QStringList{QString("%1 %2 has logout").arg(t).arg(b), QString("%1 %2 has logout").arg(t + 10).arg(a)}),
              g_debug);
    EXPECT_EQ(0, NetSdkFake_LoginCount("192.168.1.64", 37777));
    ASSERT_TRUE(clock->Step());
    // The extra pass would raise the count above 2 if a handle were still queued.
    EXPECT_EQ(2, NetSdkFake_CallCount("CLIENT_Logout")) << "the queue was emptied";
}

TEST_F(Watch, BatteriesOfUsbCamerasArePolledEveryTwoMinutesUntilFull)
{
    g_levels = {{11, 55}, {14, 40}, {15, 30}, {17, 100}};
    g_asked.clear();
    SetUsbCalls(&kBatteries);
    // The time at which the pass polls, after its 100 ms pause. The ages below are measured from
    // here.
    const quint64 pass = clock->now + 100;
    VkDeviceItem *fresh = Tile(0, 11, VkDeviceItem::kFromUsb);
    Tile(1, 12, VkDeviceItem::kFromNet);
    VkDeviceItem *full = Tile(2, 13, VkDeviceItem::kFromUsb);
    full->SetBattery(100);
    VkDeviceItem *recent = Tile(3, 14, VkDeviceItem::kFromUsb);
    VkDeviceItem *old = Tile(4, 15, VkDeviceItem::kFromUsb);
    VkDeviceItem *silent = Tile(5, 16, VkDeviceItem::kFromUsb);
    Tile(6, 0, VkDeviceItem::kFree);
    Tile(7, 17, VkDeviceItem::kFromDisk);
    // SetBattery stamps the current virtual time, so the clock is moved back to give the tiles an
    // age: 100 s for recent, under the two minutes, and 121 s for old, past them.
    clock->now = pass - 100000;
    recent->SetBattery(20);
    clock->now = pass - 121000;
    old->SetBattery(20);
    clock->now = pass - 100;

    ASSERT_TRUE(clock->Step());
    // 11 and 16 were never read and 15 is too old. 12 is a network device, 13 is full, 14 is
    // recent, slot 6 is free and 17 is a disk.
    EXPECT_EQ((std::vector<int>{11, 15, 16}), g_asked);
    EXPECT_EQ(55, fresh->GetBattery());
    EXPECT_EQ(pass, fresh->GetBatteryTime());
    EXPECT_EQ(30, old->GetBattery());
    EXPECT_EQ(20, recent->GetBattery());
    EXPECT_EQ(0u, silent->GetBatteryTime()) << "a failed read changes nothing";

    // The one that did not answer is asked again after ten seconds, not on every pass (each
    // query holds the camera against its collection); the others wait their two minutes.
    g_asked.clear();
    ASSERT_TRUE(clock->Step());
    EXPECT_TRUE(g_asked.empty()) << "asked again at once";
    clock->now = pass + 10000 - 100;
    ASSERT_TRUE(clock->Step());
    EXPECT_EQ(std::vector<int>{16}, g_asked);
    g_asked.clear();
    // One millisecond past two minutes for 11 and 15, read at pass. 14 was last read 100 s before
    // pass, so it is due as well.
    clock->now = pass + 120000 - 100 + 1;
    ASSERT_TRUE(clock->Step());
    EXPECT_EQ((std::vector<int>{11, 14, 15, 16}), g_asked);
    g_levels[11] = 100;
    g_asked.clear();
    clock->now += 120001;
    ASSERT_TRUE(clock->Step());
    EXPECT_EQ(100, fresh->GetBattery());
    clock->now += 120001;
    ASSERT_TRUE(clock->Step());
    // Two passes add up here: the first still asks 11 and learns 100, the second asks only 14, 15
    // and 16.
    EXPECT_EQ((std::vector<int>{11, 14, 15, 16, 14, 15, 16}), g_asked) << "full at 100: not asked again";
}

TEST_F(Watch, StopEndsAWaitingThreadAtOnce)
{
    ASSERT_TRUE(clock->Step());
    QElapsedTimer t;
    t.start();
    watch.Stop();
    EXPECT_TRUE(watch.isFinished());
    // Measured in real time. The bound is wide, so a slow machine does not fail the test while a
    // thread that stays blocked does.
    EXPECT_LT(t.elapsed(), 5000);
}

} // namespace
