// The legacy camera's families and the standard recorder interface against simulated cameras.
#include <cstring>
#include <functional>

#include "Fixture.h"
#include "caddow/Legacy.h"

namespace cadtest {
namespace {

// The hot-plug thread can be parked in one of its waits, so that it neither opens nor closes
// the legacy camera while a test looks at what a call did.
std::thread::id testThread;
// Guards gateClosed and parked. One condition variable signals both the closing side and the
// parked thread, so each wait has its own predicate and notify_all is used.
std::mutex gateLock;
std::condition_variable gateChanged;
bool gateClosed = false, parked = false;

// Stands in for the library's sleep. The test thread passes straight through, so its own calls
// cannot block on a gate it closed itself; another thread stops here until openGate.
void gatedSleep(unsigned ms) {
    if (std::this_thread::get_id() != testThread) {
        std::unique_lock<std::mutex> g(gateLock);
        if (gateClosed) {
            parked = true;
            gateChanged.notify_all();
            gateChanged.wait(g, [] { return !gateClosed; });
            parked = false;
        }
    }
    // Reached with gateLock already released, so an ordinary pause does not hold up closeGate or
    // openGate.
    fastSleep(ms);
}

// Turns "6601 06" into the bytes 66 01 06. Spaces may stand only between whole pairs, because two
// characters are taken at a time.
std::vector<uint8_t> hex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < h.size();) {
        if (h[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

class Legacy : public Recorders {
protected:
    void SetUp() override {
        Recorders::SetUp();
        testThread = std::this_thread::get_id();
        // Must follow Recorders::SetUp, which installs fastSleep, and the recording of testThread,
        // which gatedSleep compares against.
        Dsj_SetSleeper(gatedSleep);
        Dsj_SetTclField(nullptr);
    }
    void TearDown() override {
        // Opened before the library is stopped: a hot-plug thread held at the gate could not run
        // on to its end.
        openGate();
        Recorders::TearDown();
        Dsj_SetLocalClock(nullptr);
    }

    // Plugs a legacy camera of a family, waits until it is open, then parks the hot-plug thread.
    int plugLegacy(int family, const char* code = "123456", const std::string& id = "ZY12345678901") {
        int fake = fakeusb_plug(1, kVendor, 0x0001);
        fakeusb_set_legacy(fake, family, code, id.data(), static_cast<int>(id.size()));
        if (!started) {
            start();
            started = true;
        }
        auto until = std::chrono::steady_clock::now() + kPatience;
        // ConnectDV returns 0 once the hot-plug thread has opened the camera. The gate must be
        // open until then; a test that plugs a second camera has to call openGate first, or this
        // poll runs out of patience.
        while (ConnectDV() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(0, ConnectDV());
        closeGate();
        return fake;
    }

    void closeGate() {
        std::unique_lock<std::mutex> g(gateLock);
        // If the thread has not woken since the last openGate, parked is still true and the wait
        // ends at once. That is right, since the thread finds the gate closed again and stays
        // where it is.
        gateClosed = true;
        gateChanged.wait_for(g, kPatience, [] { return parked; });
    }
    void openGate() {
        std::lock_guard<std::mutex> g(gateLock);
        gateClosed = false;
        gateChanged.notify_all();
    }

    std::vector<uint8_t> requestBytes(int fake, int i) {
        fakeusb_request r{};
        fakeusb_get_request(fake, i, &r);
        return std::vector<uint8_t>(r.data, r.data + r.length);
    }
    // Searches backwards for the newest request to the device (type 0x40), because the last entry
    // after a complete call is the reply transfer. Gives -1 when there is none.
    int lastOut(int fake) {
        for (int i = fakeusb_request_count(fake) - 1; i >= 0; --i) {
            fakeusb_request r{};
            fakeusb_get_request(fake, i, &r);
            if (r.requestType == 0x40) return i;
        }
        return -1;
    }
};

TEST_F(Legacy, ConnectAndDisconnect) {
    start();
    started = true;
    waitScans(1);
    EXPECT_EQ(1, ConnectDV());
    EXPECT_EQ(0, DisconnectDV());  // nothing open: still fine

    int fake = plugLegacy(FAKEUSB_FAMILY_OLDER);
    EXPECT_EQ(1, fakeusb_open_handles(fake));
    // The camera stays plugged in, but the parked hot-plug thread cannot open it again, so the
    // checks below see only what DisconnectDV did.
    EXPECT_EQ(0, DisconnectDV());
    EXPECT_EQ(1, ConnectDV());
    EXPECT_EQ(0, fakeusb_open_handles(fake));
    EXPECT_EQ(1, Login("123456"));  // no camera: nothing sent
}

// Every request of the binary and TCL families, byte for byte, with its transfer set-up.
TEST_F(Legacy, RequestsAreByteExact) {
    _ST_tm tm{59, 58, 23, 31, 11, 2017, 0, 0, 0};
    // Nine 32-bit little-endian fields: 59 is 3b000000 and 2017, or 0x7e1, is e1070000. Together
    // they take 36 bytes, the 0x24 in the second word of the time requests.
    const std::string tmHex = "3b000000 3a000000 17000000 1f000000 0b000000 e1070000 00000000 00000000 00000000";
    unsigned char id[16];
    // In the older, BFTD and MD requests a 12-byte header comes first, and the data follows from
    // byte 12. The code "654321" shows up there as 36 35 34 33 32 31. Entries without a result
    // expect 0.
    struct Case {
        const char* name;
        int family;
        std::function<int()> call;
        std::string bytes;
        int replyLength;
        int result = 0;
    } cases[] = {
        {"login", FAKEUSB_FAMILY_OLDER, [] { return Login("654321"); }, "66010000 06000000 00990000 363534333231", 12},
        {"short code", FAKEUSB_FAMILY_OLDER, [] { return Login("12"); }, "66010000 06000000 00990000 313200000000", 12, 100},
        {"set time", FAKEUSB_FAMILY_OLDER, [&] { return SetTime(&tm); }, "66030000 24000000 01990000" + tmHex, 12},
        {"set password", FAKEUSB_FAMILY_OLDER, [] { return SetPassword("abcdefgh"); },
         "66024600 06000000 18991200 616263646566" + std::string(60, '0'), 12},
        {"get id", FAKEUSB_FAMILY_OLDER, [&] { return GetID(id); }, "66070100 0d000000 01990000", 25},
        {"set id", FAKEUSB_FAMILY_OLDER, [] { return SetID("AB12"); }, "66054600 0d000000 30991200 41423132", 12},
        {"bftd login", FAKEUSB_FAMILY_BFTD, [] { return BFTD_Login("654321"); }, "53010000 06000000 00650000 363534333231", 12},
        {"bftd time", FAKEUSB_FAMILY_BFTD, [&] { return BFTD_SetTime(&tm); }, "53030000 24000000 01650000" + tmHex, 12},
        {"bftd id", FAKEUSB_FAMILY_BFTD, [&] { return BFTD_GetID(id); }, "53070100 0d000000 01650000", 25},
        {"md login", FAKEUSB_FAMILY_MD, [] { return MD_Login("654321"); }, "54010000 06000000 00660000 363534333231", 12},
        {"md time", FAKEUSB_FAMILY_MD, [&] { return MD_SetTime(&tm); }, "54030000 24000000 00660000" + tmHex, 12},
        {"md id", FAKEUSB_FAMILY_MD, [&] { return MD_GetID(id); }, "54070000 0e000000 fc661902", 25},
        {"tcl login", FAKEUSB_FAMILY_TCL, [] { return TCL_Login("654321"); },
         "2d 303030303030 00 00000000 363534333231", 12},
        {"tcl id", FAKEUSB_FAMILY_TCL, [&] { return TCL_GetID(id); }, "7d" + std::string(34, '0'), 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fake = plugLegacy(c.family, "654321");
        std::memset(id, 0, sizeof id);
        EXPECT_EQ(c.result, c.call());
        // Exactly one request and one reply: opening the camera and polling ConnectDV add nothing
        // to the record, so the indexes 0 and 1 below are certain.
        ASSERT_EQ(2, fakeusb_request_count(fake));
        fakeusb_request out{}, in{};
        fakeusb_get_request(fake, 0, &out);
        fakeusb_get_request(fake, 1, &in);
        EXPECT_EQ(hex(c.bytes), requestBytes(fake, 0));
        EXPECT_EQ(0x40, out.requestType);
        EXPECT_EQ(0xC0, in.requestType);
        // Both directions carry the same set-up and differ only in the request type and, mostly,
        // in length.
        for (const fakeusb_request* r : {&out, &in}) {
            EXPECT_EQ(0x55, r->request);
            EXPECT_EQ(0xAA, r->value);
            EXPECT_EQ(0, r->index);
            EXPECT_EQ(10000, r->timeout);
        }
        EXPECT_EQ(c.replyLength, in.length);
        DisconnectDV();
        // Unplugged before the gate opens; the other way round, the hot-plug thread could open the
        // old camera again before the next one is plugged in.
        fakeusb_unplug(fake);
        openGate();
    }
}

TEST_F(Legacy, LoginAcceptsOnlyTheFamilysAcknowledgement) {
    struct Case {
        int family;
        int (*login)(const char*);
    } cases[] = {{FAKEUSB_FAMILY_OLDER, Login}, {FAKEUSB_FAMILY_BFTD, BFTD_Login},
                 {FAKEUSB_FAMILY_MD, MD_Login}, {FAKEUSB_FAMILY_TCL, TCL_Login}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        int fake = plugLegacy(c.family, "246810");
        EXPECT_EQ(1, c.login(nullptr));
        // A null code is turned down before anything reaches the camera.
        EXPECT_EQ(0, fakeusb_request_count(fake));
        EXPECT_EQ(100, c.login("111111"));  // rejected: the device stays open
        EXPECT_EQ(0, ConnectDV());
        EXPECT_EQ(0, c.login("246810"));
        // the other families' logins are not understood by this camera
        for (const Case& other : cases) {
            if (other.family != c.family) {
                // The code is the right one, so only the other family's framing can be the reason
                // for the refusal.
                EXPECT_EQ(100, other.login("246810"));
            }
        }
        DisconnectDV();
        fakeusb_unplug(fake);
        openGate();
    }
}

TEST_F(Legacy, IdRepliesOfEachLength) {
    const std::string id = "ZY12345678901";  // 13 bytes
    struct Case {
        const char* name;
        int family;
        int (*getId)(unsigned char*);
        // Limits how many reply bytes the camera delivers; -1 leaves the reply whole. A whole
        // reply is 25 bytes, in the older family a 12-byte header and 13 bytes of ID.
        int cap;
        int result;
        std::string copied;
    } cases[] = {
        {"older full", FAKEUSB_FAMILY_OLDER, GetID, -1, 0, id},
        {"older 20 bytes", FAKEUSB_FAMILY_OLDER, GetID, 20, 0, id.substr(0, 8)},
        {"older 11 bytes", FAKEUSB_FAMILY_OLDER, GetID, 11, 100, ""},
        {"bftd 12 bytes", FAKEUSB_FAMILY_BFTD, BFTD_GetID, 12, 0, ""},
        {"md full", FAKEUSB_FAMILY_MD, MD_GetID, -1, 0, id},
        {"md 24 bytes", FAKEUSB_FAMILY_MD, MD_GetID, 24, 100, ""},
        {"tcl", FAKEUSB_FAMILY_TCL, TCL_GetID, -1, 0, id.substr(0, 7)},
        {"tcl 11 bytes", FAKEUSB_FAMILY_TCL, TCL_GetID, 11, 100, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fake = plugLegacy(c.family, "123456", id);
        fakeusb_legacy_reply_cap(fake, c.cap);
        // Zero-filled and longer than the 13-byte ID, so the copied bytes end in a zero and can be
        // read as a string.
        unsigned char buf[16] = {};
        EXPECT_EQ(c.result, c.getId(buf));
        EXPECT_EQ(c.copied, std::string(reinterpret_cast<char*>(buf)));  // the rest stays zero
        EXPECT_EQ(1, c.getId(nullptr));
        DisconnectDV();
        fakeusb_unplug(fake);
        openGate();
    }
}

TEST_F(Legacy, DiskModeClosesTheCameraEvenWithoutAnAnswer) {
    struct Case {
        int family;
        int (*diskMode)();
        std::string bytes;
    } cases[] = {{FAKEUSB_FAMILY_OLDER, IntoUDiskMode, "66040000 00000000 8099e1ff"},
                 {FAKEUSB_FAMILY_BFTD, BFTD_IntoUDiskMode, "53041350 00000000 5f651350"},
                 {FAKEUSB_FAMILY_MD, MD_IntoUDiskMode, "54040000 00000000 00660000"},
                 {FAKEUSB_FAMILY_TCL, TCL_IntoUDiskMode, "32 393837363534 00 00000000"}};
    ASSERT_TRUE(Dsj_SetTclField("987654"));
    // The refused text leaves the earlier field in force: the TCL request below still carries 39
    // 38 37 36 35 34, which is "987654".
    EXPECT_FALSE(Dsj_SetTclField("98765x"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        int fake = plugLegacy(c.family);
        fakeusb_set_tcl_field(fake, "987654");
        // The reply fails although the request got through. The mode change still counts as done,
        // so the result is 0 and the camera is closed.
        fakeusb_fail(fake, FAKEUSB_OP_CONTROL_IN, 0, 1);
        EXPECT_EQ(0, c.diskMode());
        EXPECT_EQ(hex(c.bytes), requestBytes(fake, 0));
        EXPECT_EQ(1, fakeusb_counter(fake, "udisk"));
        EXPECT_EQ(1, ConnectDV());
        EXPECT_EQ(0, fakeusb_open_handles(fake));
        // With the camera closed, a second call gives 1. For the same reason this loop needs no
        // DisconnectDV before unplugging.
        EXPECT_EQ(1, c.diskMode());
        fakeusb_unplug(fake);
        openGate();
    }
    // a request that does not go out leaves the camera open for DisconnectDV
    int fake = plugLegacy(FAKEUSB_FAMILY_OLDER);
    fakeusb_fail(fake, FAKEUSB_OP_CONTROL_OUT, 0, 1);
    EXPECT_EQ(100, IntoUDiskMode());
    EXPECT_EQ(0, ConnectDV());
}

TEST_F(Legacy, TclTimeText) {
    // A sent frame is 18 bytes: 0x36, the digits from byte 1, their terminator, and the rest of
    // the frame. Fourteen digits fill bytes 1 to 14; the eleven of "20171954913" end at byte 11,
    // so the terminator lands on byte 12.
    struct Case {
        TCL_Time time;
        int result;
        std::string frame;
    } cases[] = {
        // the terminator of 14 digits falls on byte 15
        {{2017, 12, 31, 23, 59, 59}, 0, "36 3230313731323331323335393539 00 0000"},
        // unpadded: 11 digits, byte 15 keeps its line feed
        {{2017, 1, 9, 5, 49, 13}, 0, "36 3230313731393534393133 00 0000 0a 0000"},
        // a text that would run past the frame is not sent
        {{-2000000000, 65535, 65535, 65535, 65535, 65535}, 1, ""},
    };
    for (const Case& c : cases) {
        int fake = plugLegacy(FAKEUSB_FAMILY_TCL);
        EXPECT_EQ(c.result, TCL_SetTime(&c.time));
        if (c.result == 0) {
            EXPECT_EQ(hex(c.frame), requestBytes(fake, 0));
        } else {
            // The overlong text, 11 characters of year and five times five digits, is refused
            // before any transfer is made.
            EXPECT_EQ(0, fakeusb_request_count(fake));
        }
        DisconnectDV();
        fakeusb_unplug(fake);
        openGate();
    }
}

TEST_F(Legacy, SettersAndTheirLimits) {
    int fake = plugLegacy(FAKEUSB_FAMILY_OLDER);
    EXPECT_EQ(0, SetID("NEWID0001"));
    unsigned char buf[16] = {};
    EXPECT_EQ(0, GetID(buf));
    EXPECT_STREQ("NEWID0001", reinterpret_cast<char*>(buf));
    int before = fakeusb_request_count(fake);
    // The request is 48 bytes with a 12-byte header, so 36 characters fit and 37 do not. The
    // refused call must not touch the camera.
    EXPECT_EQ(1, SetID(std::string(37, 'A').c_str()));  // more than the request holds
    EXPECT_EQ(before, fakeusb_request_count(fake));
    EXPECT_EQ(0, SetID(std::string(36, 'A').c_str()));
    EXPECT_EQ(48u, requestBytes(fake, lastOut(fake)).size());
    EXPECT_EQ(1, SetTime(nullptr));
    EXPECT_EQ(1, SetPassword(nullptr));

    // set time and password: any reply that arrives will do
    _ST_tm tm{1, 2, 3, 4, 5, 2020, 0, 0, 0};
    // The camera now answers with no bytes at all. That is enough for these two setters; only a
    // reply transfer that fails, as forced further down, gives 100.
    fakeusb_legacy_reply_cap(fake, 0);
    EXPECT_EQ(0, SetTime(&tm));
    EXPECT_EQ(0, SetPassword("777777"));
    char password[6];
    ASSERT_EQ(6, fakeusb_legacy_state(fake, "password", password, 6));
    EXPECT_EQ(0, std::memcmp(password, "777777", 6));
    fakeusb_fail(fake, FAKEUSB_OP_CONTROL_IN, 0, 1);
    EXPECT_EQ(100, SetTime(&tm));

    // GetTime reports success without filling in anything; the sevens would show a write to the
    // year.
    _ST_tm untouched{7, 7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_EQ(0, GetTime(&untouched));
    EXPECT_EQ(7, untouched.tm_year);
}

TEST_F(Legacy, JySequence) {
    start();
    started = true;
    waitScans(1);
    EXPECT_EQ(1, JY_IntoUDiskMode("20170109054913"));

    int fake = plugLegacy(FAKEUSB_FAMILY_JY);
    EXPECT_EQ(1, JY_IntoUDiskMode(nullptr));
    EXPECT_EQ(0, fakeusb_bulk_write_count(fake));
    EXPECT_EQ(0, JY_IntoUDiskMode("20170109054913"));
    const std::string h = "453a0267 23010000 20000000 bac5fd98";
    // Six blocks of 16 bytes, 96 in all: the header, 0x36 with the 14 digits and a line feed, two
    // headers, the block ending in 0x30, and a last header. They go out in four bulk writes.
    std::vector<uint8_t> expected = hex(h + "36 3230313730313039303534393133 0a" + h + h + "4e20 00000000000000000000000000 30" + h);
    // Larger than the 96 bytes expected and then cut to what was really written, so surplus bytes
    // would show up as a difference.
    std::vector<uint8_t> written(200);
    written.resize(static_cast<size_t>(fakeusb_bulk_written(fake, written.data(), 200)));
    EXPECT_EQ(expected, written);
    EXPECT_EQ(4, fakeusb_bulk_write_count(fake));
    EXPECT_EQ(1, fakeusb_counter(fake, "udisk"));
    EXPECT_EQ(1, ConnectDV());
    fakeusb_unplug(fake);
    openGate();

    // a failed write stops at once and leaves the camera open
    fake = plugLegacy(FAKEUSB_FAMILY_JY);
    fakeusb_fail(fake, FAKEUSB_OP_BULK_WRITE, 1, 1);
    EXPECT_EQ(100, JY_IntoUDiskMode("20170109054913"));
    EXPECT_EQ(0, ConnectDV());
    // No answer is read after the failed write, so the sequence ended there and did not run on to
    // its later steps.
    EXPECT_EQ(0, fakeusb_op_count(fake, FAKEUSB_OP_BULK_READ));
}

// ------------------------------------------------------------------------- standard interface

ZFY_INFO sampleInfo() {
    ZFY_INFO info;
    // Clears padding and the ends of the text fields as well. The copies below add no terminators,
    // and the tests compare whole records with memcmp.
    std::memset(&info, 0, sizeof info);
    std::memcpy(info.serial, "A123456", 7);
    std::memcpy(info.officerNo, "004711", 6);
    std::memcpy(info.officerName, "Officer", 7);
    std::memcpy(info.unitNo, "U-12", 4);
    std::memcpy(info.unitName, "Unit", 4);
    return info;
}

class Standard : public Legacy {
protected:
    int plugStandard() {
        int fake = plugLegacy(FAKEUSB_FAMILY_STANDARD, "135790");
        ZFY_INFO info = sampleInfo();
        fakeusb_set_standard(fake, "IDC42", &info, 1920, 1080, 87);
        return fake;
    }
};

TEST_F(Standard, WithoutCameraOrArguments) {
    start();
    started = true;
    waitScans(1);
    // 77 is a marker: where it survives, the call returned without setting a status.
    unsigned short status = 77;
    unsigned char code[5];
    EXPECT_FALSE(GetIDCode(code, status));
    EXPECT_EQ(2, status);
    status = 77;
    ZFY_INFO info;
    EXPECT_FALSE(GetZFYInfo(&info, nullptr, status));
    // This call looks at its pointers before the camera, so the status stays as it was even though
    // no camera is open. The battery call below does it the other way round and reports 2.
    EXPECT_EQ(77, status);
    EXPECT_FALSE(ReadDeviceBatteryDumpEnergy(nullptr, "135790", status));
    EXPECT_EQ(2, status);  // the camera is tested before the pointers

    plugStandard();
    status = 77;
    int w;
    EXPECT_FALSE(ReadDeviceResolution(&w, nullptr, "135790", status));
    EXPECT_FALSE(Init_Device(nullptr, status));
    EXPECT_EQ(77, status);
}

TEST_F(Standard, BlockLayoutAndRecord) {
    int fake = plugStandard();
    unsigned short status = 0;
    ZFY_INFO info;
    std::memset(&info, 0, sizeof info);
    // Only the first six characters of the access code go into the block; "xyz" is dropped, as the
    // expected bytes below show.
    ASSERT_TRUE(GetZFYInfo(&info, "135790xyz", status));
    EXPECT_EQ(1, status);
    ZFY_INFO expected = sampleInfo();
    EXPECT_EQ(0, std::memcmp(&expected, &info, sizeof info));

    fakeusb_request out{}, in{};
    fakeusb_get_request(fake, 0, &out);
    fakeusb_get_request(fake, 1, &in);
    // The block has a fixed 104 bytes: the command in byte 0, the access code in bytes 6 to 11 and
    // the data from byte 12. Unused bytes are zero, and request and reply have the same size.
    std::vector<uint8_t> block(104, 0);
    block[0] = 3;
    std::memcpy(&block[6], "135790", 6);
    EXPECT_EQ(block, requestBytes(fake, 0));
    for (const fakeusb_request* r : {&out, &in}) {
        EXPECT_EQ(0x55, r->request);
        EXPECT_EQ(0xAA, r->value);
        EXPECT_EQ(0, r->index);
        EXPECT_EQ(104, r->length);
        EXPECT_EQ(150, r->timeout);
    }
    EXPECT_EQ(0x40, out.requestType);
    EXPECT_EQ(0xC0, in.requestType);

    // ID code: no password, five bytes copied; Init_Device hands five bytes back
    unsigned char code[6] = {};
    ASSERT_TRUE(GetIDCode(code, status));
    EXPECT_STREQ("IDC42", reinterpret_cast<char*>(code));
    // Only "IDC42" is sent, at byte 12; the access code bytes stay zero for this command.
    ASSERT_TRUE(Init_Device("IDC42-and-more", status));
    std::vector<uint8_t> init(104, 0);
    init[0] = 1;
    std::memcpy(&init[12], "IDC42", 5);
    EXPECT_EQ(init, requestBytes(fake, lastOut(fake)));

    // a record written comes back
    ZFY_INFO changed = sampleInfo();
    std::memcpy(changed.officerNo, "999999", 6);
    ASSERT_TRUE(WriteZFYInfo(&changed, "135790", status));
    std::vector<uint8_t> sent = requestBytes(fake, lastOut(fake));
    // The record takes bytes 12 to 100 of the block, 89 in all, and leaves the last three bytes
    // free.
    EXPECT_EQ(0, std::memcmp(&sent[12], &changed, 89));
    ASSERT_TRUE(GetZFYInfo(&info, "135790", status));
    EXPECT_EQ(0, std::memcmp(&changed, &info, sizeof info));

    int w = 0, h = 0, e = 0;
    ASSERT_TRUE(ReadDeviceResolution(&w, &h, "135790", status));
    EXPECT_EQ(1920, w);
    EXPECT_EQ(1080, h);
    ASSERT_TRUE(ReadDeviceBatteryDumpEnergy(&e, "135790", status));
    EXPECT_EQ(87, e);
}

TEST_F(Standard, ReplyStatusDecides) {
    int fake = plugStandard();
    unsigned short status = 0;
    ZFY_INFO info;
    std::memset(&info, 0x5A, sizeof info);
    fakeusb_standard_status(fake, 5);
    EXPECT_TRUE(GetZFYInfo(&info, "135790", status));
    EXPECT_EQ(5, status);
    // Filled again because the successful read before has overwritten the pattern; otherwise the
    // check for an untouched buffer would prove nothing.
    std::memset(&info, 0x5A, sizeof info);
    fakeusb_standard_status(fake, 4);
    EXPECT_FALSE(GetZFYInfo(&info, "135790", status));
    EXPECT_EQ(4, status);
    EXPECT_EQ(0x5A, info.serial[0]);  // untouched
    // Ends the forced status, so that the next result comes from the camera's own check of the
    // access code. A refusal gives the same 4 as the forced one.
    fakeusb_standard_status(fake, 0);
    EXPECT_FALSE(GetZFYInfo(&info, "000000", status));  // the camera refuses the access code
    EXPECT_EQ(4, status);

    // a camera of an older family stalls the block: how the station tells them apart
    DisconnectDV();
    fakeusb_unplug(fake);
    openGate();
    plugLegacy(FAKEUSB_FAMILY_OLDER);
    unsigned char code[5];
    EXPECT_FALSE(GetIDCode(code, status));
    // The same status as with no camera at all: a stalled transfer and a missing camera look alike
    // to the caller.
    EXPECT_EQ(2, status);
}

// Has single-digit parts on purpose useful for the text: it becomes "20170109054913", padded with
// zeros, where the TCL text of the same time is "20171954913".
void fixedClock(DSJ_Time* now) { *now = {2017, 1, 9, 5, 49, 13}; }

TEST_F(Standard, SyncDevTimeAndSetMsdc) {
    Dsj_SetLocalClock(fixedClock);
    int fake = plugStandard();
    unsigned short status = 0;
    ASSERT_TRUE(SyncDevTime("135790", status));
    // Success and failure have their own numbers for each call: 3 and 6 for setting the time, 7
    // and 8 for the switch to disk mode.
    EXPECT_EQ(3, status);
    char text[14];
    // The text comes back as 14 characters without a terminator, so the length is given when the
    // string is built.
    ASSERT_EQ(14, fakeusb_legacy_state(fake, "time", text, 14));
    EXPECT_EQ("20170109054913", std::string(text, 14));
    fakeusb_standard_status(fake, 2);
    EXPECT_FALSE(SyncDevTime("135790", status));
    EXPECT_EQ(6, status);
    fakeusb_standard_status(fake, 0);

    // the reply fails: still closed, status 8
    fakeusb_fail(fake, FAKEUSB_OP_CONTROL_IN, 0, 1);
    EXPECT_FALSE(SetMSDC("135790", status));
    EXPECT_EQ(8, status);
    EXPECT_EQ(1, ConnectDV());
    EXPECT_EQ(0, fakeusb_open_handles(fake));
    // SetMSDC closed the camera despite its failure, so the next call finds none and reports 2.
    EXPECT_FALSE(SyncDevTime("135790", status));
    EXPECT_EQ(2, status);
    fakeusb_unplug(fake);
    openGate();

    // A new camera is needed, because the earlier one was closed even though its switch was
    // reported as failed.
    fake = plugStandard();
    EXPECT_TRUE(SetMSDC("135790", status));
    EXPECT_EQ(7, status);
    EXPECT_EQ(1, fakeusb_counter(fake, "udisk"));
    EXPECT_EQ(1, ConnectDV());
}

}  // namespace
}  // namespace cadtest
