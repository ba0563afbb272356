// The thread for other vendors' cameras against legacy cameras on the fake USB bus: which
// probe takes a camera, the ID it hands over, the clock and the switch into disk mode, and the
// wait for the drive scan.
#include "DevTestEnv.h"
#include "FindZYDev.h"
#include "VkDevClock.h"
#include "VkSessionMgr.h"
#include "VkTrace.h"

#include "caddow/Caddow.h"
#include "caddow/Legacy.h"
#include "fakeusb.h"

#include <QElapsedTimer>

#include <chrono>
#include <thread>

namespace {

// Pauses pass in virtual time; the hand-over wait is a real one, so the test plays the drive
// scan.
class ZyClock : public VkDevClock {
public:
    quint64 NowMs() override { return now; }
    void SleepMs(int ms) override
    {
        now += quint64(ms);
        QThread::usleep(200);
    }
    bool Acquire(QSemaphore &s, int ms) override
    {
        waits += 1;
        lastWaitMs = ms;
        return s.tryAcquire(1, 15000);
    }
    std::atomic<quint64> now{0};
    std::atomic<int> waits{0};
    std::atomic<int> lastWaitMs{0};
};

void fastSleep(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::microseconds(ms * 5));
}

void noDevice(int, bool, uintptr_t) {}

class ZyDev : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetDevClock(clock);
        VkSetProgramDir(world.path());
        fakeusb_reset();
        Dsj_SetUsbLibrary(FAKEUSB_PATH);
        Dsj_SetSleeper(fastSleep);
        Dsj_SetLogFolder(world.file("log").toUtf8().constData());
        code = VkSessionMgr::GetVendorCameraCode().toLatin1();
    }
    void TearDown() override
    {
        finder.reset();
        Dsj_Usbuninit();
        Dsj_SetSleeper(nullptr);
        Dsj_SetUsbLibrary(nullptr);
        Dsj_SetLogFolder(nullptr);
        fakeusb_reset();
        SetDevClock(nullptr);
    }
    int PlugLegacy(int family, const QByteArray &id)
    {
        const int dev = fakeusb_plug(1, 0x4255, 0x0001);
        fakeusb_set_legacy(dev, family, code.constData(), id.constData(), id.size());
        return dev;
    }
    void Start()
    {
        finder = std::make_unique<FindZYDev>(&drive);
        EXPECT_EQ(0, Dsj_Usbinit(noDevice, 0));
        finder->StartFind();
    }
    bool WaitFor(const std::function<bool()> &done, int ms = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms)
                return false;
            QThread::msleep(2);
        }
        return true;
    }
    QByteArray Given(int dev, const char *key)
    {
        char out[64] = {};
        const int n = fakeusb_legacy_state(dev, key, out, sizeof out);
        return n > 0 ? QByteArray(out, n) : QByteArray();
    }

    TempWorld world;
    std::shared_ptr<ZyClock> clock = std::make_shared<ZyClock>();
    QSemaphore drive;
    QByteArray code;
    std::unique_ptr<FindZYDev> finder;
};

} // namespace

TEST_F(ZyDev, EachFamilyIsClockedSwitchedAndHandsItsIdToTheDriveScan)
{
    QByteArray info(89, '\0');
    info.replace(0, 7, "STD4567");
    info.replace(7, 6, "OFF001");
    struct Case {
        int family;
        QByteArray id;
        QString handed;
    } cases[] = {
        {FAKEUSB_FAMILY_STANDARD, {}, "STD4567"},
        {FAKEUSB_FAMILY_BFTD, "BF00001234", "BF00001234"},
        {FAKEUSB_FAMILY_OLDER, "OLD0000777", "OLD0000777"},
        {FAKEUSB_FAMILY_TCL, "TCL0042", "TCL0042"},
        {FAKEUSB_FAMILY_MD, "MD000123", "MD000123"},
    };
    for (const Case &c : cases) {
        fakeusb_reset();
        const int dev = PlugLegacy(c.family, c.id);
        if (c.family == FAKEUSB_FAMILY_STANDARD)
            fakeusb_set_standard(dev, "ABCDE", info.constData(), 1920, 1080, 80);
        drive.release(3);  // stale permits: only a release after the switch may end the wait
        const int waitsBefore = clock->waits;
        Start();
        ASSERT_TRUE(WaitFor([&] { return !finder->GetDevId().isEmpty() && clock->waits > waitsBefore; }))
            << c.family;
        EXPECT_EQ(c.handed, finder->GetDevId()) << c.family;
        EXPECT_EQ(1, fakeusb_counter(dev, "udisk")) << c.family;
        // The standard interface is not clocked, the families are.
        EXPECT_EQ(c.family != FAKEUSB_FAMILY_STANDARD, !Given(dev, "time").isEmpty()) << c.family;
        EXPECT_EQ(FindZYDev::kHandOverMs, clock->lastWaitMs.load());
        EXPECT_TRUE(finder->GetDevText2().isEmpty() && finder->GetDevText3().isEmpty());

        // The camera left the bus as a drive; the scan takes the ID and lets the thread go on.
        fakeusb_unplug(dev);
        finder->ClearDevInfo();
        drive.release(1);
        ASSERT_TRUE(WaitFor([&] { return drive.available() == 0; }));
        finder->StopFind();
        EXPECT_TRUE(finder->GetDevId().isEmpty());
        finder.reset();
        Dsj_Usbuninit();
    }
}

TEST_F(ZyDev, CamerasNoFamilyTakesGetTheFallbackSwitch)
{
    // An MD camera with a two-character ID is not the MD family's: the thread falls through
    // to the fallback switch, which this camera does not understand, and hands nothing over.
    const int md = PlugLegacy(FAKEUSB_FAMILY_MD, "AB");
    Start();
    ASSERT_TRUE(WaitFor([&] { return clock->now > 5000; }));
    EXPECT_TRUE(finder->GetDevId().isEmpty());
    EXPECT_EQ(0, fakeusb_counter(md, "udisk"));
    EXPECT_EQ(0, clock->waits.load());
    finder->StopFind();
    finder.reset();
    Dsj_Usbuninit();
    fakeusb_reset();

    const int jy = PlugLegacy(FAKEUSB_FAMILY_JY, {});
    Start();
    ASSERT_TRUE(WaitFor([&] { return fakeusb_counter(jy, "udisk") > 0; }));
    const QByteArray time = Given(jy, "time");
    EXPECT_EQ(14, time.size()) << "yyyyMMddhhmmss";
    EXPECT_TRUE(finder->GetDevId().isEmpty());
}

TEST_F(ZyDev, AFailedSwitchIsTracedAndTheCameraIsLetGo)
{
    // The fifth request out is the switch (after the standard probe, login, clock and ID);
    // from there on the camera hears nothing, so it is never switched later either.
    const int dev = PlugLegacy(FAKEUSB_FAMILY_BFTD, "BF7");
    fakeusb_fail(dev, FAKEUSB_OP_CONTROL_OUT, 4, 1000000);
    Start();
    const QString trace = world.file("zyGetIderr.txt");
    ASSERT_TRUE(WaitFor([&] { return QFile::exists(trace); }));
    finder->StopFind();
    EXPECT_EQ("toUDiskMode failed!\n", world.read("zyGetIderr.txt"));
    EXPECT_EQ(QFile::ReadOwner | QFile::WriteOwner,
              QFile::permissions(trace) & (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                           QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther));
    EXPECT_EQ(0, fakeusb_counter(dev, "udisk"));
    EXPECT_EQ(0, clock->waits.load()) << "no wait for a drive that will not come";
}

TEST_F(ZyDev, IdleWithoutALegacyDeviceAndStoppedAtOnceDuringTheHandOver)
{
    Start();
    ASSERT_TRUE(WaitFor([&] { return clock->now > 1000; }));
    EXPECT_EQ(0, clock->waits.load());
    finder->StopFind();

    // A switch whose drive never comes: stopping ends the wait at once.
    const int dev = PlugLegacy(FAKEUSB_FAMILY_BFTD, "BF1");
    finder.reset();
    Dsj_Usbuninit();
    Start();
    ASSERT_TRUE(WaitFor([&] { return clock->waits > 0; }));
    EXPECT_EQ(1, fakeusb_counter(dev, "udisk"));
    QElapsedTimer t;
    t.start();
    finder->StopFind();
    EXPECT_LT(t.elapsed(), 5000);
}
