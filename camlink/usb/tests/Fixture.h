// Common fixture: Caddow bound to the fake USB library, waits in virtual time.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "caddow/Caddow.h"
#include "fakeusb.h"

namespace cadtest {

// Virtual milliseconds slept by the current thread; real sleeps are 1/100 of them.
inline thread_local long long threadVirtualMs = 0;
// Adds the full virtual time to the calling thread's own counter, then sleeps ms * 10
// microseconds: a 100 ms wait counts as 100 but really takes 1 ms.
inline void fastSleep(unsigned ms) {
    threadVirtualMs += ms;
    std::this_thread::sleep_for(std::chrono::microseconds(ms * 10));
}

constexpr unsigned kVendor = 0x4255;
constexpr std::chrono::seconds kPatience{30};  // safety net only; nothing is timed

// Collects the values one transfer reports. The callback's user word carries a raw pointer to this
// object, so it must outlive the transfer.
struct Progress {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> values;

    static void callback(int, int progress, uintptr_t user) {
        auto* p = reinterpret_cast<Progress*>(user);
        std::lock_guard<std::mutex> g(p->m);
        p->values.push_back(progress);
        p->cv.notify_all();
    }
    // Waits for 100 or a negative value; returns it (or 999 when none came).
    int waitEnd() {
        std::unique_lock<std::mutex> g(m);
        int result = 999;
        cv.wait_for(g, kPatience, [&] {
            // Each wake-up rescans from the first value, so the earliest end value wins. Values
            // are not cleared: reusing the object for a second transfer would return the first
            // one's end at once.
            for (int v : values)
                if (v == 100 || v < 0) {
                    result = v;
                    return true;
                }
            return false;
        });
        return result;
    }
    // Waits for the first value of any kind.
    void waitFirst() {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, kPatience, [&] { return !values.empty(); });
    }
    std::vector<int> snapshot() {
        std::lock_guard<std::mutex> g(m);
        return values;
    }
};

class Recorders : public ::testing::Test {
protected:
    struct Event {
        int device;
        bool arrived;
    };

    void SetUp() override {
        fakeusb_reset();
        Dsj_SetUsbLibrary(FAKEUSB_PATH);
        Dsj_SetSleeper(fastSleep);
        char tmpl[] = "/tmp/caddow-test-XXXXXX";
        // mkdtemp fills in the X's in place, which is why the template is a writable array and not
        // a literal.
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        Dsj_SetLogFolder((dir + "/log").c_str());
    }

    void TearDown() override {
        // Stops the library first, because its callback holds a raw pointer to this fixture and
        // locks its members.
        Dsj_Usbuninit();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    static void onDevice(int device, bool arrived, uintptr_t user) {
        auto* self = reinterpret_cast<Recorders*>(user);
        int login = -1;
        // The login runs before m is taken, so a test thread can still read the events meanwhile.
        // A recorded -1 means no login was tried.
        if (arrived && self->loginOnArrival) login = DSJ_Login(device, u"admin", u"123456");
        std::lock_guard<std::mutex> g(self->m);
        // Both vectors grow under one lock, so the same index in events and arrivalLogins
        // describes the same callback.
        self->events.push_back({device, arrived});
        self->arrivalLogins.push_back(login);
        self->cv.notify_all();
    }

    void start() { ASSERT_EQ(0, Dsj_Usbinit(onDevice, reinterpret_cast<uintptr_t>(this))); }

    // n is the total since the fixture was built, not the number of further events; false means
    // that patience ran out.
    bool waitEvents(size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, kPatience, [&] { return events.size() >= n; });
    }

    std::vector<Event> eventsNow() {
        std::lock_guard<std::mutex> g(m);
        return events;
    }

    // Lets the hot-plug thread run n more full scans.
    void waitScans(int n) {
        // The extra scan allows for one already under way when the count is read: at 10 scans, n =
        // 2 waits for 13. Running out of patience is not reported.
        int target = fakeusb_scan_count() + n + 1;
        auto until = std::chrono::steady_clock::now() + kPatience;
        while (fakeusb_scan_count() < target && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // Plugs a recorder and waits for its arrival; returns its device number.
    int plugRecorder(int& fake) {
        if (!started) {
            start();
            started = true;
        }
        // Counted before plugging; counted afterwards, a quick arrival would be included and the
        // wait would be for one that does not come.
        size_t before = eventsNow().size();
        fake = fakeusb_plug(1, kVendor, 0x0002);
        EXPECT_TRUE(waitEvents(before + 1));
        auto ev = eventsNow();
        // Takes the newest event for this recorder's, so no other device may come or go meanwhile.
        // 0 means that nothing arrived.
        return ev.empty() ? 0 : ev.back().device;
    }

    int loggedIn(int& fake) {
        int dev = plugRecorder(fake);
        EXPECT_EQ(0, DSJ_Login(dev, u"admin", u"123456"));
        return dev;
    }

    std::string commandText(int fake, int code) {
        int i = fakeusb_last_command(fake, code);
        if (i < 0) return "<none>";
        char buf[4096];
        fakeusb_request_text(fake, i, buf, sizeof buf);
        return buf;
    }

    fakeusb_request lastCommand(int fake, int code) {
        fakeusb_request r{};
        fakeusb_get_request(fake, fakeusb_last_command(fake, code), &r);
        return r;
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // A file that cannot be opened gives an empty vector, just like an empty file.
    static std::vector<uint8_t> readFile(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Widens char by char without decoding, so it is meant for ASCII text only.
    static std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

    std::string dir;
    bool started = false;
    bool loginOnArrival = false;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Event> events;
    std::vector<int> arrivalLogins;
};

}  // namespace cadtest
