// Firmware upgrade in USBD frames.
#include <atomic>
#include <cstring>

#include "Fixture.h"

using namespace cadtest;

namespace {

// Fixture that writes firmware packages, starts upgrades on them and decodes the numbers in the
// frames sent.
class Upgrade : public Recorders {
protected:
    // Fills the file with the fake's pattern, so that a byte can be checked from its offset alone.
    // Each call overwrites the same file, which is closed before the path is returned.
    std::string package(size_t size) {
        std::string p = path("pkg.bin");
        std::ofstream out(p, std::ios::binary);
        for (size_t i = 0; i < size; ++i) out.put(static_cast<char>(fakeusb_pattern_byte(static_cast<int64_t>(i))));
        return p;
    }
    // The Progress is passed as an address in an integer and must live until the upgrade makes no
    // more callbacks.
    int start(int dev, const std::string& p, Progress& progress) {
        return DSJ_StartUpgrade(dev, wide(p).c_str(), Progress::callback, reinterpret_cast<uintptr_t>(&progress));
    }
    // Reads little-endian bytes. The top one is made unsigned before the shift, because 24 places
    // would move its high bit into the sign of an int.
    static uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
    static int64_t i64(const uint8_t* p) { return static_cast<int64_t>(u32(p) | static_cast<uint64_t>(u32(p + 4)) << 32); }
};

TEST_F(Upgrade, PackageGoesOutInFramesAndRecorderProgressFollows) {
    int fake;
    int dev = loggedIn(fake);
    // The reply with errcode=1 is not a failure here: it makes the library send the end command
    // once more. The others are the recorder's own progress.
    const char* replies[] = {"ret=error,errcode=1", "ret=ok,upgrade=30", "ret=ok,upgrade=61", "ret=ok,upgrade=100"};
    fakeusb_set_upgrade_replies(fake, replies, 4);
    Progress p;
    ASSERT_EQ(0, start(dev, package(40000), p));
    fakeusb_request cmd = lastCommand(fake, 0x5C);
    EXPECT_EQ(0, cmd.length);
    EXPECT_EQ(3000, cmd.timeout);
    ASSERT_EQ(100, p.waitEnd());
    // Sending fills the first half: 16344 of 40000 bytes give 20, then 40 and 50. The recorder's
    // share is halved and added to 50, so 30 becomes 65 and 61 becomes 80.
    EXPECT_EQ((std::vector<int>{20, 40, 50, 65, 80, 100}), p.snapshot());

    ASSERT_EQ(3, fakeusb_bulk_write_count(fake));
    std::vector<uint8_t> out(3 * 16384);
    // The last frame needs just 7352 bytes, yet a whole block of 16384 goes out for it too.
    ASSERT_EQ(3 * 16384, fakeusb_bulk_written(fake, out.data(), static_cast<int64_t>(out.size())));
    const size_t data[] = {16344, 16344, 7312};
    const int64_t offsets[] = {0, 16344, 32688};
    for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE(f);
        const uint8_t* fr = out.data() + f * 16384;
        EXPECT_EQ(0, std::memcmp(fr, "USBD", 4));
        // The length in the head counts the whole frame, 32 bytes of head and 8 of tail besides
        // the data. The tail repeats the same number.
        EXPECT_EQ(data[f] + 40, u32(fr + 4));
        EXPECT_EQ(40000, i64(fr + 8));
        EXPECT_EQ(offsets[f], i64(fr + 16));
        EXPECT_EQ(f, fr[24] | fr[25] << 8);
        EXPECT_EQ(0, fr[26] | fr[27] << 8);  // reserved
        EXPECT_EQ(0u, u32(fr + 28));
        for (size_t i = 0; i < data[f]; ++i)
            if (fr[32 + i] != fakeusb_pattern_byte(offsets[f] + static_cast<int64_t>(i))) {
                ADD_FAILURE() << "data differs at " << i;
                break;
            }
        EXPECT_EQ(0, std::memcmp(fr + 32 + data[f], "usbd", 4));
        EXPECT_EQ(data[f] + 40, u32(fr + 36 + data[f]));
    }
    // the end command went out twice: the recorder asked for it again once
    int ends = 0;
    // Counts the vendor requests to the device (type 0x40) with the code of the end command.
    for (int i = 0; i < fakeusb_request_count(fake); ++i) {
        fakeusb_request r{};
        fakeusb_get_request(fake, i, &r);
        if (r.requestType == 0x40 && r.request == 0x5D) ++ends;
    }
    EXPECT_EQ(2, ends);

    Progress again;
    EXPECT_EQ(101, start(dev, package(10), again));  // until stopped, even when finished
    EXPECT_EQ(0, DSJ_StopUpgrade(dev));
    // Stopping a second time is allowed and also returns 0.
    EXPECT_EQ(0, DSJ_StopUpgrade(dev));
}

// These upgrades start successfully, and the failure arrives later as -1 through the callback.
// Errors found at the start itself are returned directly, as the last checks show.
TEST_F(Upgrade, FailuresEndWithMinusOne) {
    int fake;
    int dev = loggedIn(fake);
    // A failOp of 0 arms no failure. skip is the number of transfers let through first: with 1 the
    // first frame, or the start command, still succeeds.
    struct Case {
        const char* what;
        size_t size;
        const char* reply;
        int failOp;
        int skip;
    } cases[] = {
        {"empty package", 0, "ret=ok,upgrade=100", 0, 0},
        {"recorder refuses the end", 100, "ret=error,errcode=2", 0, 0},
        {"bulk write fails", 40000, "ret=ok,upgrade=100", FAKEUSB_OP_BULK_WRITE, 1},
        {"end command fails", 100, "ret=ok,upgrade=100", FAKEUSB_OP_CONTROL_OUT, 1},  // after the start command
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fakeusb_set_upgrade_replies(fake, &c.reply, 1);
        std::string pkg = package(c.size);
        if (c.failOp) fakeusb_fail(fake, c.failOp, c.skip, 1);
        Progress p;
        ASSERT_EQ(0, start(dev, pkg, p));
        EXPECT_EQ(-1, p.waitEnd());
        // Needed in each round, since a finished upgrade that was not stopped would make the next
        // start return 101.
        EXPECT_EQ(0, DSJ_StopUpgrade(dev));
    }
    Progress p;
    // A missing file is also reported through the callback, not by the start.
    ASSERT_EQ(0, start(dev, path("missing.bin"), p));
    EXPECT_EQ(-1, p.waitEnd());
    EXPECT_EQ(0, DSJ_StopUpgrade(dev));
    EXPECT_EQ(104, DSJ_StartUpgrade(dev, nullptr, nullptr, 0));
    // Here the start command itself is refused, so the code comes back at once as 100 + 3.
    fakeusb_script_reply(fake, 0x5C, "ret=error,errcode=3", 1);
    EXPECT_EQ(103, start(dev, package(10), p));
}

// The library's sleeps of the threads other than the test's, with the 50-ms waits of an upgrade
// between its polls held once while armed.
struct HeldPoll {
    // Static because the sleeper is installed as a plain function and has no object to reach its
    // state through.
    static inline std::atomic<bool> armed{false}, held{false}, release{false};
    static inline std::thread::id test;
    static void sleeper(unsigned ms) {
        // The exchange stands last, so that just a 50 ms sleep outside the test's thread uses up
        // the arming. Later sleeps pass on to fastSleep.
        if (ms == 50 && std::this_thread::get_id() != test && armed.exchange(false)) {
            held = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        fastSleep(ms);
    }
    HeldPoll() {
        test = std::this_thread::get_id();
        // The flags of an earlier use are cleared before arming, and the sleeper is installed
        // last, when the state is ready for it.
        release = held = false;
        armed = true;
        Dsj_SetSleeper(sleeper);
    }
    ~HeldPoll() {
        // Releases first, because a failed assertion may leave the test early and the held thread
        // would otherwise loop for good.
        release = true;
        Dsj_SetSleeper(fastSleep);
    }
};

TEST_F(Upgrade, ARecorderRemovedBetweenPollsEndsTheUpgradeWithMinusOne) {
    int fake;
    int dev = loggedIn(fake);
    const char* reply = "ret=ok,upgrade=50";
    fakeusb_set_upgrade_replies(fake, &reply, 1);
    HeldPoll hold;
    Progress p;
    ASSERT_EQ(0, start(dev, package(100), p));
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!HeldPoll::held && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(HeldPoll::held);

    // Pulled out while the upgrade waits between its polls; the scan that finds it gone stops
    // the upgrade and waits for its thread, which only then finds its transfers failing.
    const size_t before = eventsNow().size();
    const int scans = fakeusb_scan_count();
    fakeusb_unplug(fake);
    while (fakeusb_scan_count() == scans && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Gives the scan real time to find the recorder gone and begin waiting for the upgrade's
    // thread before that is let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    HeldPoll::release = true;
    ASSERT_TRUE(waitEvents(before + 1));
    // The 50 is the end of sending. The recorder's own 50 would have shown as 75, so the upgrade
    // was held before it reported a poll.
    EXPECT_EQ((std::vector<int>{50, -1}), p.snapshot()) << "the end, before the removal";
    EXPECT_FALSE(eventsNow().back().arrived);
}

}  // namespace
