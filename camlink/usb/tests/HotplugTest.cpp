// Hot-plug, start-up and shutdown of the library.
#include "Fixture.h"

using namespace cadtest;

namespace {

// Passed to the second start: had it replaced onDevice, no event would be recorded and the wait
// for the first arrival would fail.
void noCallback(int, bool, uintptr_t) {}

class Hotplug : public Recorders {};

TEST_F(Hotplug, StartAndStopAreIdempotent) {
    EXPECT_EQ(0, Dsj_Usbuninit());  // before any start
    EXPECT_EQ(104, Dsj_Usbinit(nullptr, 0));
    start();
    // A second start changes nothing: still one thread, so one arrival per recorder.
    EXPECT_EQ(0, Dsj_Usbinit(noCallback, 0));
    fakeusb_plug(1, kVendor, 2);
    ASSERT_TRUE(waitEvents(1));
    waitScans(2);
    EXPECT_EQ(1u, eventsNow().size());
    EXPECT_EQ(0, Dsj_Usbuninit());
    EXPECT_EQ(0, Dsj_Usbuninit());
    // and it can be started again
    start();
    // The recorder is still plugged in, so the restart reports it afresh. The list keeps the
    // earlier arrival, hence a total of two, with no removal in between.
    ASSERT_TRUE(waitEvents(2));
    EXPECT_TRUE(eventsNow()[1].arrived);
}

TEST_F(Hotplug, MissingUsbLibraryMeansNoDevices) {
    Dsj_SetUsbLibrary((dir + "/no-such-libusb.so").c_str());
    int scans = fakeusb_scan_count();
    start();
    fakeusb_plug(1, kVendor, 2);
    // A plain sleep, because waitScans would use up its whole patience here: the fake library is
    // not bound, so its scan count stands still.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several scan periods at 1/100 speed
    EXPECT_TRUE(eventsNow().empty());
    EXPECT_EQ(scans, fakeusb_scan_count());
}

TEST_F(Hotplug, RecordersReportedOncePerArrivalAndRemoval) {
    loginOnArrival = true;  // the callback may call into the library
    start();
    int a = fakeusb_plug(1, kVendor, 2);
    fakeusb_plug(1, 0x1234, 2);   // other vendor
    fakeusb_plug(2, kVendor, 3);  // other product
    int b = fakeusb_plug(2, kVendor, 2);
    ASSERT_TRUE(waitEvents(2));
    // Further scans give a repeated report, or one for the two devices that do not match, time to
    // show up before the count is checked.
    waitScans(2);
    auto ev = eventsNow();
    ASSERT_EQ(2u, ev.size());
    EXPECT_TRUE(ev[0].arrived && ev[1].arrived);
    EXPECT_LT(ev[0].device, ev[1].device);
    EXPECT_GT(ev[0].device, 0);
    EXPECT_EQ(0, arrivalLogins[0]);
    EXPECT_EQ(0, arrivalLogins[1]);
    EXPECT_EQ(1, fakeusb_open_handles(a));

    fakeusb_unplug(a);
    ASSERT_TRUE(waitEvents(3));
    waitScans(2);
    ev = eventsNow();
    ASSERT_EQ(3u, ev.size());
    EXPECT_EQ(ev[0].device, ev[2].device);
    EXPECT_FALSE(ev[2].arrived);
    EXPECT_EQ(0, fakeusb_open_handles(a));  // closed by the removal
    // The number of a removed recorder is refused with 104 and is not passed on to the recorder
    // that is still present.
    EXPECT_EQ(104, DSJ_Login(ev[0].device, u"admin", u"123456"));
    EXPECT_EQ(1, fakeusb_open_handles(b));

    // plugged in again: a new arrival with a new number
    fakeusb_plug(1, kVendor, 2);
    ASSERT_TRUE(waitEvents(4));
    ev = eventsNow();
    EXPECT_TRUE(ev[3].arrived);
    EXPECT_NE(ev[0].device, ev[3].device);
    EXPECT_NE(ev[1].device, ev[3].device);
}

TEST_F(Hotplug, LegacyDeviceIsOpenedButNeverReported) {
    start();
    int first = fakeusb_plug(1, kVendor, 1);
    waitScans(2);
    EXPECT_EQ(1, fakeusb_open_handles(first));
    int second = fakeusb_plug(1, kVendor, 1);
    waitScans(2);
    EXPECT_EQ(0, fakeusb_open_handles(second));  // one legacy camera at a time
    fakeusb_unplug(first);
    // The first camera has to be closed and the second opened; three scans leave room for the two
    // steps to fall in different scans.
    waitScans(3);
    EXPECT_EQ(0, fakeusb_open_handles(first));
    EXPECT_EQ(1, fakeusb_open_handles(second));
    EXPECT_TRUE(eventsNow().empty());
    Dsj_Usbuninit();
    EXPECT_EQ(0, fakeusb_open_handles(second));
}

TEST_F(Hotplug, LegacyDeviceThatCannotBeConfiguredIsNotOpenedAgainWhilePresent) {
    start();
    int legacy = fakeusb_plug(1, kVendor, 1);
    fakeusb_fail(legacy, FAKEUSB_OP_SET_CONFIG, 0, 100);
    waitScans(3);
    // Counts attempts, not open handles: a retry in a later scan would raise it to 2 even if that
    // handle had been closed again.
    EXPECT_EQ(1, fakeusb_op_count(legacy, FAKEUSB_OP_OPEN));
    EXPECT_EQ(0, fakeusb_open_handles(legacy));
}

TEST_F(Hotplug, ShutdownLogsOutRunningRecordersWithoutReportingRemoval) {
    int fake;
    int dev = loggedIn(fake);
    // 64 << 20 is 67,108,864 bytes, large enough for the download to be still running when the
    // library is stopped.
    fakeusb_add_file(fake, "\\DCIM\\BIG.MP4", "video", nullptr, nullptr, nullptr, nullptr, 64 << 20);
    DSJ_FileInfo info{};
    info.size = 64 << 20;
    std::u16string name = u"\\DCIM\\BIG.MP4";
    // Copies the characters without a terminator; the zeros from info{} end the name.
    std::copy(name.begin(), name.end(), info.name);
    Progress p;
    ASSERT_EQ(0, DSJ_DownloadFile(dev, &info, wide(path("big")).c_str(), Progress::callback,
                                  reinterpret_cast<uintptr_t>(&p)));
    EXPECT_EQ(0, Dsj_Usbuninit());
    EXPECT_EQ(1, fakeusb_counter(fake, "logout"));
    EXPECT_EQ(0, fakeusb_open_handles(fake));
    // The list still holds just the arrival, so stopping the library closed the recorder without a
    // removal event.
    auto ev = eventsNow();
    ASSERT_EQ(1u, ev.size());
    EXPECT_TRUE(ev[0].arrived);
    EXPECT_EQ(104, DSJ_StopDownload(dev));
}

}  // namespace

namespace {

std::atomic<int> scanPauses{0};
void countingSleep(unsigned ms) {
    // Only sleeps of exactly 100 ms count as pauses between scans. The fake's scan counter cannot
    // serve here, since another library does the scanning.
    if (ms == 100) ++scanPauses;
    cadtest::fastSleep(ms);
}

// The distribution's libusb 0.1 (the default setting) binds and scans without a recorder.
TEST_F(Hotplug, DistributionLibraryBindsAndScans) {
    Dsj_SetUsbLibrary(nullptr);
    Dsj_SetSleeper(countingSleep);
    start();
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (scanPauses < 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(scanPauses.load(), 4);
    EXPECT_EQ(0, Dsj_Usbuninit());
    // Real devices on the machine may be reported, so the number of events is left open; only a
    // removal during the run would fail.
    for (const auto& e : eventsNow()) EXPECT_TRUE(e.arrived);  // whatever is attached here
}

}  // namespace
