// The device libraries' callbacks: logins with their retries, the operation log of a refused
// camera, and the one device event each report turns into.
#include "DevTestEnv.h"
#include "VkDevCallbacks.h"
#include "VkDevLibs.h"
#include "VkSessionMgr.h"

#include "fakeadb.h"
#include "fakeusb.h"
#include "netsdk/NetSdkFake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// Each key's text is the key in angle brackets, so the expected log rows below show which text was
// chosen.
const QStringList kKeys{"T_devgetin",   "Msg_loginfailed", "T_devloginoutoftm", "T_devconnmoretm",
                        "T_devbusy",    "T_subconnerr",    "T_keyconnerr",      "T_conndeverr"};

// A USB camera as the arrival callback sees it through the library's calls.
struct UsbScript {
    std::vector<int> logins;  // results of the login attempts, in order
    QString sn, id;
    QStringList calls;
    QString user, password;
};
// The functions in kScripted are plain function pointers and cannot capture, so they reach the
// current script through this pointer. It points to a local of the running test and has to be set
// before the callback runs.
UsbScript *g_usb = nullptr;

void copyText(const QString &text, char16_t *out)
{
    const std::u16string u = text.toStdU16String();
    std::copy(u.begin(), u.end(), out);  // like the library: no terminator added
}

const VkUsbCalls kScripted{
    [](int, const char16_t *user, const char16_t *password) {
        g_usb->user = QString::fromUtf16(user);
        g_usb->password = QString::fromUtf16(password);
        // Counting the earlier "Login" entries gives this attempt's index, so the count has to be
        // taken before the new entry is added. An attempt beyond the scripted results makes at()
        // throw, which fails the test.
        const int i = g_usb->calls.count("Login");
        g_usb->calls << "Login";
        return g_usb->logins.at(size_t(i));
    },
    [](int, char16_t *sn) {
        g_usb->calls << "GetSN";
        copyText(g_usb->sn, sn);
        return 0;
    },
    [](int, char16_t *id) {
        g_usb->calls << "GetID";
        copyText(g_usb->id, id);
        return 0;
    },
    [](int) {
        g_usb->calls << "ResetBus";
        return 103;  // the library refuses a camera that is not logged in
    },
    [](int, int &) { return 1; },
    nullptr,
};

class Callbacks : public ::testing::Test {
protected:
    // Log rows left by earlier tests are dropped first, since the tests compare the whole queue.
    // The fake SDK gets a sleeper that returns at once, so a login that times out costs no real
    // time.
    void SetUp() override
    {
        WriteKeyTexts(world, kKeys);
        SetDevClock(clock);
        TakePendingLog();
        NetSdkFake_Reset();
        NetSdkFake_SetSleeper([](unsigned) {});
        CLIENT_Init(nullptr, 0);
        CLIENT_SetConnectTime(6000, 1);
    }
    void TearDown() override
    {
        CLIENT_Cleanup();
        NetSdkFake_Reset();
        NetSdkFake_SetSleeper(nullptr);
        SetUsbCalls(nullptr);
        SetDevClock(nullptr);
        g_usb = nullptr;
    }

    TempWorld world;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    EventSink sink;
};

// At most six attempts are made. Codes 100 and 101 pause 500 ms before the next one, other codes
// do not pause. The third 100 resets the bus instead of pausing, and the refused reset does not
// end the attempts. In the case of six failures, attempts 1, 2, 4, 5 and 6 pause, which gives five
// sleeps: the last failure pauses too. Only a final failure is logged, and it posts no event.
TEST_F(Callbacks, UsbLoginRetriesWaitsAndResetsAsTheCodesSay)
{
    struct Case {
        const char *name;
        std::vector<int> logins;
        QStringList calls;
        std::vector<int> sleeps;
        // In the sink's format an empty address leaves two spaces: device 7, port 0, no address,
        // serial SN1, login -1 for a USB camera.
        QStringList events;
        QStringList log;
        QByteArray trace;
    } cases[] = {
        {"first attempt", {0}, {"Login", "GetSN"}, {}, {"7 0  SN1 -1"}, {}, ""},
        {"busy twice", {101, 101, 0}, {"Login", "Login", "Login", "GetSN"}, {500, 500}, {"7 0  SN1 -1"}, {}, ""},
        {"transfer failures reset the bus once, at the third attempt",
         {100, 100, 100, 100, 0},
         {"Login", "Login", "Login", "GetID", "ResetBus", "Login", "Login", "GetSN"},
         {500, 500, 500},
         {"7 0  SN1 -1"},
         {},
         "ID7 login 3 times!\n"},
        {"six transfer failures",
         {100, 100, 100, 100, 100, 100},
         {"Login", "Login", "Login", "GetID", "ResetBus", "Login", "Login", "Login"},
         {500, 500, 500, 500, 500},
         {},
         {"<T_devgetin> | <Msg_loginfailed>, err = 100 | "},
         "ID7 login 3 times!\n"},
        {"other codes try again at once",
         {105, 105, 105, 105, 105, 105},
         {"Login", "Login", "Login", "Login", "Login", "Login"},
         {},
         {},
         {"<T_devgetin> | <Msg_loginfailed>, err = 105 | "},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UsbScript script{c.logins, "SN1", "ID7", {}, {}, {}};
        g_usb = &script;
        SetUsbCalls(&kScripted);
        // The trace is compared as a whole file, so the one from the previous case has to go. A
        // missing file reads as empty.
        QFile::remove(world.file("AddDevErr.txt"));
        clock->TakeSleeps();

        OnUsbDevChange(7, true, sink.user());
        EXPECT_EQ(c.calls, script.calls);
        EXPECT_EQ(c.sleeps, clock->TakeSleeps());
        // The callback only posts its event. Take() delivers it on this thread before the
        // comparison.
        EXPECT_EQ(c.events, sink.Take());
        EXPECT_EQ(c.log, TakeLogRows());
        EXPECT_EQ(c.trace, world.read("AddDevErr.txt"));
        EXPECT_EQ("admin", script.user);
        EXPECT_EQ(VkSessionMgr::GetUsbCameraPassword(), script.password) << "the password is the station's setting";
    }
}

// Only an empty serial or exactly fifteen zeros counts as missing. Fourteen or sixteen zeros are
// kept as they are, so the check is on the whole text and not on its digits.
TEST_F(Callbacks, UsbSerialFallsBackToTheIdWhenEmptyOrAllZero)
{
    struct Case {
        QString sn, serial;
    } cases[] = {
        {"SN1", "SN1"},
        {"", "ID7"},
        {"000000000000000", "ID7"},
        {"0000000000000000", "0000000000000000"},  // sixteen zeros are a serial
        {"00000000000000", "00000000000000"},
    };
    for (const Case &c : cases) {
        UsbScript script{{0}, c.sn, "ID7", {}, {}, {}};
        g_usb = &script;
        SetUsbCalls(&kScripted);
        OnUsbDevChange(7, true, sink.user());
        EXPECT_EQ(QStringList{"7 0  " + c.serial + " -1"}, sink.Take()) << c.sn;
    }

    // Removal: no login, the removal form. No receiver: nothing at all.
    UsbScript script{{0}, "SN1", "ID7", {}, {}, {}};
    // The script would accept a login, so an empty call list at the end shows that neither the
    // removal nor the arrival without a receiver tried one.
    g_usb = &script;
    OnUsbDevChange(9, false, sink.user());
    OnUsbDevChange(9, true, 0);
    OnUsbDevChange(9, false, 0);
    EXPECT_EQ(QStringList{"9 0   0"}, sink.Take());
    EXPECT_TRUE(script.calls.isEmpty());
}

// Covers the results of the link callback: a removal posts without a login, an accepted login
// posts its handle, and a refused one returns the SDK's code and writes one log row but posts
// nothing.
TEST_F(Callbacks, LinkedCameraIsLoggedInOrRefusedWithItsReason)
{
    // The fake camera is given the station's own link password, so the login below succeeds only
    // if the callback uses that account.
    const QByteArray password = VkSessionMgr::GetLinkPassword().toUtf8();
    const QByteArray camera = "{\"address\": \"127.0.0.1\", \"port\": 37801, \"serial\": \"RQV520L01\", \"user\": \"" +
                              QByteArray(kLinkCameraUser) + "\", \"password\": \"" + password + "\"}";
    ASSERT_EQ(0, NetSdkFake_Configure(camera.constData())) << NetSdkFake_ConfigError();

    // Gone: the removal form, no login.
    EXPECT_EQ(0, OnLinkDevChange(2000001, 0, u"RQV520L01", sink.user()));
    EXPECT_EQ(QStringList{"2000001 0   0"}, sink.Take());
    EXPECT_EQ(0, NetSdkFake_CallCount("CLIENT_Login"));

    EXPECT_EQ(0, OnLinkDevChange(2000001, 37801, u"RQV520L01", sink.user()));
    const QStringList arrival = sink.Take();
    ASSERT_EQ(1, arrival.size());
    // The SDK chooses the handle, so it is read back from the last field of the event and then put
    // into the expected text.
    const int login = arrival[0].section(' ', -1).toInt();
    EXPECT_EQ("2000001 37801 127.0.0.1 RQV520L01 " + QString::number(login), arrival[0]);
    EXPECT_EQ(1, NetSdkFake_LoginValid(login)) << "logged in with the station's link account";

    struct Refusal {
        int code;
        const char *key;
    } refusals[] = {{3, "T_devloginoutoftm"}, {4, "T_devconnmoretm"}, {7, "T_devbusy"},
                    {8, "T_subconnerr"},      {9, "T_keyconnerr"},    {1, "T_conndeverr"}};
    for (const Refusal &r : refusals) {
        // Scripts a single result, so each refusal affects just the login that follows it.
        ASSERT_EQ(0, NetSdkFake_ScriptLogin("127.0.0.1", 37801, &r.code, 1));
        EXPECT_EQ(r.code, OnLinkDevChange(2000002, 37801, u"GIVEN-SN", sink.user())) << r.key;
        // A refused login brings no serial from the camera, so the row names the one handed to the
        // callback.
        EXPECT_EQ(QStringList{"<T_devgetin> | GIVEN-SN <Msg_loginfailed> <" + QString(r.key) + "> | "}, TakeLogRows());
        EXPECT_TRUE(sink.Take().isEmpty());
    }
    // Nobody at that port: the connect time passes and the login times out.
    EXPECT_EQ(3, OnLinkDevChange(2000003, 37802, u"X", sink.user()));
    EXPECT_EQ(QStringList{"<T_devgetin> | X <Msg_loginfailed> <T_devloginoutoftm> | "}, TakeLogRows());

    const int before = NetSdkFake_CallCount("CLIENT_Login");
    // Without a receiver the callback returns -1 before it reaches the SDK, which the unchanged
    // call count confirms.
    EXPECT_EQ(-1, OnLinkDevChange(2000001, 37801, u"RQV520L01", 0));
    EXPECT_EQ(before, NetSdkFake_CallCount("CLIENT_Login"));
}

TEST_F(Callbacks, DroppedNetworkLoginBecomesADisconnectEvent)
{
    // The fixture started the SDK without a disconnect callback, so it is shut down and started
    // again with one. The login has to follow that, since the cleanup ends the earlier session.
    CLIENT_Cleanup();
    CLIENT_Init(OnNetDevDisconnect, sink.user());
    ASSERT_EQ(0, NetSdkFake_Configure(R"({"address": "192.168.1.64", "serial": "N1"})"));
    NetSdkDeviceInfo info{};
    int error = 0;
    const int32_t login = CLIENT_Login("192.168.1.64", 37777, kLinkCameraUser, "x", &info, &error);
    ASSERT_GT(login, 0);
    ASSERT_EQ(1, NetSdkFake_Disconnect("192.168.1.64", 37777));
    ASSERT_TRUE(sink.WaitFor(1));
    // The disconnect form carries device number 0 and the login handle, which is all the receiver
    // has to find the camera by. WaitFor() has already delivered the event, so seen is read
    // directly.
    EXPECT_EQ(QStringList{"0 0   " + QString::number(login)}, sink.seen);
}

// The whole way with the USB camera library over the fake USB bus.
std::atomic<long long> g_usbVirtualMs{0};
void fastUsbSleep(unsigned ms)
{
    // One millisecond asked for becomes 10 microseconds, a hundredth, so the library's threads
    // still give way but the test runs fast.
    g_usbVirtualMs += ms;
    std::this_thread::sleep_for(std::chrono::microseconds(ms * 10));
}

// No scripted calls are installed here, so arrival, login and removal run through the library
// itself. One camera accepts the station's account and the other has a different password, so a
// single event and a single log entry are expected.
TEST_F(Callbacks, PluggedRecorderArrivesThroughTheUsbLibrary)
{
    fakeusb_reset();
    Dsj_SetUsbLibrary(FAKEUSB_PATH);
    Dsj_SetSleeper(fastUsbSleep);
    Dsj_SetLogFolder(world.file("log").toUtf8().constData());
    const QByteArray password = VkSessionMgr::GetUsbCameraPassword().toUtf8();
    const int good = fakeusb_plug(1, 0x4255, 2);
    fakeusb_set_account(good, "admin", password.constData());
    // Fifteen zeros count as no serial, so the event has to carry the id set on the next line.
    fakeusb_set_param(good, "sn", "000000000000000");
    fakeusb_set_param(good, "id", "POLICE-0042");
    const int refused = fakeusb_plug(2, 0x4255, 2);
    fakeusb_set_account(refused, "admin", "other!");

    ASSERT_EQ(0, Dsj_Usbinit(OnUsbDevChange, sink.user()));
    ASSERT_TRUE(sink.WaitFor(1));
    ASSERT_EQ(1, sink.seen.size());
    // The library assigns the number, so it is taken from the arrival and must come back unchanged
    // in the removal.
    const QString devNo = sink.seen[0].section(' ', 0, 0);
    EXPECT_EQ(devNo + " 0  POLICE-0042 -1", sink.seen[0]);

    // The refused one: six attempts, each answered with the camera's error 5, then one entry.
    QStringList log;
    QElapsedTimer t;
    t.start();
    // A refused camera posts no event to wait for, so the log queue is polled instead, for at most
    // 20 seconds.
    while (log.isEmpty() && t.elapsed() < 20000) {
        log << TakeLogRows();
        QThread::msleep(2);
    }
    EXPECT_EQ(QStringList{"<T_devgetin> | <Msg_loginfailed>, err = 105 | "}, log);

    fakeusb_unplug(good);
    ASSERT_TRUE(sink.WaitFor(2));
    EXPECT_EQ(devNo + " 0   0", sink.seen[1]);
    // The library holds the address of sink, so it is stopped before the test ends and sink is
    // destroyed.
    Dsj_Usbuninit();
    Dsj_SetSleeper(nullptr);
    Dsj_SetUsbLibrary(nullptr);
    Dsj_SetLogFolder(nullptr);
}

// And the linked camera: the link library finds it in sysfs, forwards a port, and the callback
// logs in there through the SDK.
uint64_t linkNow()
{
    using namespace std::chrono;
    // Dividing microseconds by 20 instead of 1000 makes the millisecond clock run 50 times as
    // fast. linkSleep() sleeps 20 microseconds for each millisecond, the same factor, so waits and
    // elapsed time agree.
    return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count()) / 20;  // x50
}
void linkSleep(unsigned ms)
{
    std::this_thread::sleep_for(std::chrono::microseconds(ms * 20));
}
// Tries each port by binding it on the loopback address. The socket is closed before the result is
// looked at, so no probe keeps a port from the library.
bool portsFree(int first, int n)
{
    for (int p = first; p < first + n; ++p) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(s);
        if (!ok)
            return false;
    }
    return true;
}

TEST_F(Callbacks, LinkedCameraArrivesAndLeavesThroughTheLinkLibrary)
{
    // The process id spreads the start over 21000 to 24999, so test runs at the same time mostly
    // begin at different ports. If one of the four ports is taken, the search moves on by five.
    int base = 21000 + int(getpid() % 4000);
    while (!portsFree(base, 4))
        base += 5;
    // The camera answers at whichever of the first ports the library forwards.
    for (int p = base; p < base + 4; ++p) {
        const QByteArray cam = "{\"address\": \"127.0.0.1\", \"port\": " + QByteArray::number(p) +
                               ", \"serial\": \"RQV520L77\", \"user\": \"" + QByteArray(kLinkCameraUser) +
                               "\", \"password\": \"" + VkSessionMgr::GetLinkPassword().toUtf8() + "\"}";
        ASSERT_EQ(0, NetSdkFake_Configure(cam.constData()));
    }
    const std::string dir = world.path().toStdString();
    QDir().mkpath(world.file("bin"));
    fakeadb::FakeAdb adb(dir + "/bin");
    fakeadb::FakeSysfs sys(dir);
    // The USB serial differs from the RQV520L77 that the camera reports at login, so the check
    // below can tell which of the two the event carries.
    sys.addDevice("1-1.2", "18D1", "D002", "ADBSERIAL9");
    Tethra_SetAdbPath(adb.path().c_str());
    Tethra_SetSysfsRoot(sys.root().c_str());
    Tethra_SetUsbDeviceRoot(sys.deviceRoot().c_str());
    Tethra_SetLogFolder((dir + "/log").c_str());
    Tethra_SetBasePort(uint16_t(base));
    Tethra_SetClock(linkNow, linkSleep);

    // The paths, base port and clock are set before this call because the search for cameras
    // starts here.
    ASSERT_TRUE(g_RQV520Linker.InitLinker(OnLinkDevChange, sink.user()));
    ASSERT_TRUE(sink.WaitFor(1));
    const QStringList f = sink.seen[0].split(' ');
    ASSERT_EQ(5, f.size());
    EXPECT_GE(f[0].toInt(), 2000000) << "the link library's device number";
    EXPECT_GE(f[1].toInt(), base);
    EXPECT_EQ("127.0.0.1", f[2]);
    EXPECT_EQ("RQV520L77", f[3]) << "the serial from the login, not from USB";
    EXPECT_EQ(1, NetSdkFake_LoginValid(f[4].toInt()));

    sys.remove("1-1.2");
    ASSERT_TRUE(sink.WaitFor(2));
    EXPECT_EQ(f[0] + " 0   0", sink.seen[1]);
    // The linker is stopped first, while its clock and paths are still the test's. TearDown() does
    // not touch these settings, so the test puts them back itself.
    g_RQV520Linker.DeInitLinker();
    Tethra_SetClock(nullptr, nullptr);
    for (auto set : {Tethra_SetAdbPath, Tethra_SetSysfsRoot, Tethra_SetUsbDeviceRoot, Tethra_SetLogFolder})
        set(nullptr);
    Tethra_SetBasePort(0);
}

} // namespace
