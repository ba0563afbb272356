// Download in USBD frames: progress, resume, malformed streams, unplugging.
#include <sys/stat.h>

#include <random>

#include "Fixture.h"
#include "OneCore.h"
#include "ThreadSwitches.h"

using namespace cadtest;

namespace {

class Download : public Recorders {
protected:
    DSJ_FileInfo info(const std::u16string& name, int64_t size, int64_t offset = 0) {
        DSJ_FileInfo i{};
        i.size = size;
        i.offset = offset;
        std::copy(name.begin(), name.end(), i.name);
        return i;
    }

    int download(int dev, const DSJ_FileInfo& i, const std::string& target, Progress& p) {
        return DSJ_DownloadFile(dev, &i, wide(target).c_str(), Progress::callback, reinterpret_cast<uintptr_t>(&p));
    }

    static std::vector<uint8_t> pattern(int64_t from, int64_t n) {
        std::vector<uint8_t> v(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = fakeusb_pattern_byte(from + i);
        return v;
    }

    static std::vector<uint8_t> frame(int64_t total, int64_t offset, int number, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> f(data.size() + 40);
        fakeusb_frame_encode(f.data(), total, offset, number, data.data(), static_cast<int>(data.size()));
        return f;
    }

    // Serves a byte stream as the recorder would: full 16384-byte transfers, a shorter last one.
    // With breakOff the read after the stream fails at once, as when the cable is pulled.
    static void serve(int fake, const std::vector<uint8_t>& stream, bool breakOff = false) {
        fakeusb_set_raw_only(fake, 1);
        // A download that ends early leaves more or less of its stream unread, depending on
        // timing; none of it may reach the next download.
        fakeusb_drop_bulk(fake);
        fakeusb_fail(fake, FAKEUSB_OP_BULK_READ, 0, 0);
        int transfers = static_cast<int>((stream.size() + 16383) / 16384);
        if (breakOff) fakeusb_fail(fake, FAKEUSB_OP_BULK_READ, transfers, 1);
        for (size_t at = 0; at < stream.size(); at += 16384) {
            size_t n = std::min<size_t>(16384, stream.size() - at);
            fakeusb_queue_bulk(fake, stream.data() + at, static_cast<int>(n));
        }
    }

    std::string trace() {
        auto t = readFile(path("log/testdl.txt"));
        return std::string(t.begin(), t.end());
    }
};

TEST_F(Download, FramesOfAFileArriveWithTheirProgress) {
    int fake;
    int dev = loggedIn(fake);
    fakeusb_add_file(fake, "\\DCIM\\A.MP4", "video", nullptr, nullptr, nullptr, nullptr, 40000);
    Progress p;
    ASSERT_EQ(0, download(dev, info(u"\\DCIM\\A.MP4", 40000), path("a.mp4"), p));
    EXPECT_EQ("filename=\\DCIM\\A.MP4,offset=0", commandText(fake, 0x59));
    EXPECT_EQ(1, lastCommand(fake, 0x59).index);
    ASSERT_EQ(100, p.waitEnd());
    EXPECT_EQ((std::vector<int>{40, 81, 100}), p.snapshot());
    EXPECT_EQ(pattern(0, 40000), readFile(path("a.mp4")));
    // the ticket stays until stopped, even after completion
    Progress again;
    EXPECT_EQ(101, download(dev, info(u"\\DCIM\\A.MP4", 40000), path("b.mp4"), again));
    EXPECT_EQ(0, DSJ_StopDownload(dev));
    EXPECT_EQ(0, DSJ_StopDownload(dev));  // nothing to stop
    EXPECT_EQ(p.snapshot().size(), 3u);   // no read failure reported after completion
}

// The transfer threads of a recorder, by their names: reader and writer.
std::pair<int, int> transferThreads() {
    return {Testkit::threadSwitches(0, {"dsj-reader"}).second, Testkit::threadSwitches(0, {"dsj-writer"}).second};
}

// Joined threads leave the process's list of tasks once the kernel has reaped them, a moment later.
bool transferThreadsGone() {
    for (auto until = std::chrono::steady_clock::now() + kPatience; transferThreads() != std::make_pair(0, 0);) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(Download, ASessionsDownloadsShareTwoThreadsThatEndWithTheSession) {
    // However the session ends, no thread of it outlives it: one would wait on a freed lock.
    enum Ending { Logout, Removal };
    for (Ending ending : {Logout, Removal}) {
        SCOPED_TRACE(ending == Logout ? "logout" : "removal");
        int fake;
        int dev = loggedIn(fake);
        EXPECT_EQ(std::make_pair(0, 0), transferThreads()) << "none before the first download";
        for (int session = 0; session < 2; ++session) {
            for (int i = 0; i < 3; ++i) {
                const std::string name = "\\DCIM\\S" + std::to_string(session) + std::to_string(i) + ".JPG";
                fakeusb_add_file(fake, name.c_str(), "image", nullptr, nullptr, nullptr, nullptr, 5000 + i);
                Progress p;
                ASSERT_EQ(0, download(dev, info(std::u16string(name.begin(), name.end()), 5000 + i),
                                      path("s" + std::to_string(i)), p));
                ASSERT_EQ(100, p.waitEnd());
                EXPECT_EQ(0, DSJ_StopDownload(dev));
                EXPECT_EQ(pattern(0, 5000 + i), readFile(path("s" + std::to_string(i))));
                EXPECT_EQ(std::make_pair(1, 1), transferThreads()) << "the same two for every download";
            }
            if (session == 0 || ending == Logout) {
                ASSERT_EQ(0, DSJ_Logout(dev));
                EXPECT_TRUE(transferThreadsGone());
                if (session == 0) {
                    ASSERT_EQ(0, DSJ_Login(dev, u"admin", u"123456"));
                }
            }
        }
        if (ending == Removal) {
            // Pulled out with a download under way: the removal stops it and ends both threads.
            fakeusb_add_file(fake, "\\DCIM\\LONG.MP4", "video", nullptr, nullptr, nullptr, nullptr, 16344 * 50);
            fakeusb_set_pace(fake, 1);
            Progress p;
            ASSERT_EQ(0, download(dev, info(u"\\DCIM\\LONG.MP4", 16344 * 50), path("long"), p));
            const size_t before = eventsNow().size();
            fakeusb_unplug(fake);
            ASSERT_TRUE(waitEvents(before + 1));
            EXPECT_FALSE(eventsNow().back().arrived);
            EXPECT_TRUE(transferThreadsGone());
            EXPECT_EQ(104, DSJ_StopDownload(dev));
        }
    }
}

TEST_F(Download, DownloadedFileIsByteIdenticalToTheServedOne) {
    int fake;
    int dev = loggedIn(fake);
    std::vector<uint8_t> content(3 * 16344 * 7 + 1234);
    std::mt19937 rng(7);
    for (auto& b : content) b = static_cast<uint8_t>(rng());
    {
        std::ofstream out(path("served.bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    fakeusb_add_file(fake, "\\DCIM\\R.MP4", "video", nullptr, nullptr, path("served.bin").c_str(), nullptr,
                     static_cast<int64_t>(content.size()));
    // an exact multiple of the frame data too: the recorder closes it with a zero-length transfer
    fakeusb_add_file(fake, "\\DCIM\\E.MP4", "video", nullptr, nullptr, nullptr, nullptr, 16344 * 4);
    Progress p;
    ASSERT_EQ(0, download(dev, info(u"\\DCIM\\R.MP4", static_cast<int64_t>(content.size())), path("r.mp4"), p));
    ASSERT_EQ(100, p.waitEnd());
    EXPECT_EQ(content, readFile(path("r.mp4")));
    ASSERT_EQ(0, DSJ_StopDownload(dev));

    Progress q;
    ASSERT_EQ(0, download(dev, info(u"\\DCIM\\E.MP4", 16344 * 4), path("e.mp4"), q));
    ASSERT_EQ(100, q.waitEnd());
    EXPECT_EQ(pattern(0, 16344 * 4), readFile(path("e.mp4")));
    ASSERT_EQ(0, DSJ_StopDownload(dev));
    auto values = q.snapshot();
    EXPECT_EQ(100, values.back());
}

TEST_F(Download, AFileEndingWithAFullTransferLeavesItsClosingEmptyTransferToNoOther) {
    // A file of whole frames only is closed by an empty transfer; the recorder keeps it until
    // it is read, and the next download would take it for the end of its own data. On one core
    // the writer, woken by the last frame, finishes the file before the reader reads again.
    int fake;
    int dev = loggedIn(fake);
    Testkit::OneCore oneCore;
    fakeusb_keep_requests(fake, 0);
    const int64_t sizes[] = {16344, 32688, 4000, 16344 * 3, 16344, 100};
    const int kRounds = 40;
    for (int i = 0; i < kRounds; ++i)
        for (size_t k = 0; k < std::size(sizes); ++k) {
            const std::string name = "\\F\\" + std::to_string(i) + "_" + std::to_string(k);
            fakeusb_add_file(fake, name.c_str(), "video", nullptr, nullptr, nullptr, nullptr, sizes[k]);
        }
    for (int i = 0; i < kRounds; ++i)
        for (size_t k = 0; k < std::size(sizes); ++k) {
            const std::string name = "\\F\\" + std::to_string(i) + "_" + std::to_string(k);
            const std::string local = path("f" + std::to_string(k));
            Progress p;
            ASSERT_EQ(0, download(dev, info(wide(name), sizes[k]), local, p));
            const int end = p.waitEnd();
            ASSERT_EQ(0, DSJ_StopDownload(dev));
            ASSERT_EQ(100, end) << name << " of " << sizes[k] << " bytes, right after "
                                << (k ? sizes[k - 1] : sizes[std::size(sizes) - 1]);
            ASSERT_EQ(pattern(0, sizes[k]), readFile(local)) << name;
        }
}

TEST_F(Download, ResumeKeepsTheExistingFile) {
    int fake;
    int dev = loggedIn(fake);
    fakeusb_add_file(fake, "\\DCIM\\A.MP4", "video", nullptr, nullptr, nullptr, nullptr, 40000);
    auto head = pattern(0, 32768);
    {
        std::ofstream out(path("a.mp4"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    }
    Progress p;
    ASSERT_EQ(0, download(dev, info(u"\\DCIM\\A.MP4", 40000, 32768), path("a.mp4"), p));
    EXPECT_EQ("filename=\\DCIM\\A.MP4,offset=32768", commandText(fake, 0x59));
    ASSERT_EQ(100, p.waitEnd());
    EXPECT_EQ(pattern(0, 40000), readFile(path("a.mp4")));
    EXPECT_EQ((std::vector<int>{100}), p.snapshot());
}

TEST_F(Download, ResumePointBeyond32BitsRestartsTheFile) {
    int fake;
    int dev = loggedIn(fake);
    const int64_t size = 40000;
    fakeusb_add_file(fake, "\\DCIM\\HUGE.MP4", "video", nullptr, nullptr, nullptr, nullptr, size);
    {
        std::ofstream out(path("h.mp4"), std::ios::binary);
        out << "stale content that must not survive";
    }
    Progress p;
    // 2^32 + 32768 would be sent as 32768: data from the wrong place
    ASSERT_EQ(0, download(dev, info(u"\\DCIM\\HUGE.MP4", size, (int64_t{1} << 32) + 32768), path("h.mp4"), p));
    EXPECT_EQ("filename=\\DCIM\\HUGE.MP4,offset=0", commandText(fake, 0x59));
    ASSERT_EQ(100, p.waitEnd());
    EXPECT_EQ(pattern(0, size), readFile(path("h.mp4")));
}

TEST_F(Download, EmptyFileCompletesWithoutPreallocation) {
    int fake;
    int dev = loggedIn(fake);
    fakeusb_add_file(fake, "\\DCIM\\Z.MP4", "video", nullptr, nullptr, nullptr, nullptr, 0);
    Progress p;
    ASSERT_EQ(0, download(dev, info(u"\\DCIM\\Z.MP4", 0), path("z.mp4"), p));
    ASSERT_EQ(100, p.waitEnd());
    struct stat st {};
    ASSERT_EQ(0, stat(path("z.mp4").c_str(), &st));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(0, DSJ_StopDownload(dev));
    EXPECT_EQ((std::vector<int>{100}), p.snapshot());
}

TEST_F(Download, MalformedStreams) {
    const int64_t total = 16344 + 5000;
    auto d1 = pattern(0, 16344), d2 = pattern(16344, 5000);
    auto garbage = [](size_t n) { return std::vector<uint8_t>(n, 0x5A); };
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> s;
        for (auto& p : parts) s.insert(s.end(), p.begin(), p.end());
        return s;
    };
    auto withLength = [&](uint32_t len) {
        auto f = frame(total, 0, 0, d1);
        f[4] = len & 0xFF, f[5] = (len >> 8) & 0xFF, f[6] = 0, f[7] = 0;
        return f;
    };
    auto badTail = frame(total, 16344, 1, d2);
    badTail[badTail.size() - 4] ^= 1;
    struct Case {
        const char* what;
        std::vector<uint8_t> stream;
        int end;
        std::vector<int> progress;
        int64_t goodBytes;  // bytes of the file that must hold the served data
        bool breakOff = false;
    } cases[] = {
        {"bytes before the head are skipped", cat({garbage(100), frame(total, 0, 0, d1), frame(total, 16344, 1, d2)}),
         100, {76, 100}, total},
        {"a transfer without a head is dropped",
         cat({garbage(16384), frame(total, 0, 0, d1), frame(total, 16344, 1, d2)}), 100, {76, 100}, total},
        {"a head split over two transfers", cat({garbage(16374), frame(total, 0, 0, d1), frame(total, 16344, 1, d2)}),
         100, {76, 100}, total},
        {"frame length 39", cat({withLength(39), garbage(10)}), -3, {-3}, 0},
        {"frame length 16385", cat({withLength(16385), garbage(10)}), -3, {-3}, 0},
        {"total size 0", cat({frame(0, 0, 0, d2)}), -3, {-3}, 0},
        {"offset not following the last frame", cat({frame(total, 0, 0, d1), frame(total, 20000, 1, d2)}), -2,
         {76, -2}, 16344},
        {"offset far outside the file", cat({frame(total, 0, 0, d1), frame(total, int64_t{1} << 40, 1, d2)}), -2,
         {76, -2}, 16344},
        {"tail length differs", cat({frame(total, 0, 0, d1), badTail}), -2, {76, -2}, 16344},
        {"stream ends before the file is complete", cat({frame(total, 0, 0, d1), garbage(10)}), -2, {76, -2}, 16344},
        // The listing is the contract: frames of another file size, or data past the listed end.
        {"frames of a smaller file", cat({frame(16344, 0, 0, d1)}), -2, {-2}, 0},
        {"frames of a larger file", cat({frame(total + 1, 0, 0, d1), frame(total + 1, 16344, 1, d2)}), -2, {-2}, 0},
        {"data past the listed end", cat({frame(total, 0, 0, d1), frame(total, 16344, 1, pattern(16344, 5001))}), -2,
         {76, -2}, 16344},
        // The writer may lag behind the reader: what it had received decides, not who is first.
        {"transfers break off after a good frame", frame(total, 0, 0, d1), -5, {76, -5}, 16344, true},
        {"a bad head received before the transfers break off", cat({frame(total, 0, 0, d1), withLength(16385)}), -3,
         {76, -3}, 16344, true},
        {"a bad offset received before the transfers break off",
         cat({frame(total, 0, 0, d1), frame(total, 20000, 1, d2), garbage(16384 - 5040)}), -2, {76, -2}, 16344, true},
    };
    int fake;
    int dev = loggedIn(fake);
    fakeusb_add_file(fake, "\\F.MP4", "video", nullptr, nullptr, nullptr, nullptr, total);
    int n = 0;
    // Rounds, so that an outcome that depends on thread timing shows.
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
            serve(fake, c.stream, c.breakOff);
            Progress p;
            std::string target = path("f" + std::to_string(n++));
            ASSERT_EQ(0, download(dev, info(u"\\F.MP4", total), target, p));
            EXPECT_EQ(c.end, p.waitEnd());
            ASSERT_EQ(0, DSJ_StopDownload(dev));
            EXPECT_EQ(c.progress, p.snapshot());
            auto got = readFile(target);
            ASSERT_EQ(static_cast<size_t>(total), got.size());  // nothing written past the file
            auto want = pattern(0, c.goodBytes);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
        }
    }
    EXPECT_NE(std::string::npos, trace().find("tl.nframelen=5040 hd.nframelen=5040 recieved_size=16344 offset=20000\n"));
    EXPECT_NE(std::string::npos, trace().find("hd.ntotalsize=16344 listed=21344 offset=0 datalen=16344\n"));
}

// A recorder whose listing disagrees with what it sends: never a complete download, and the
// resumed attempts find the same.
TEST_F(Download, ARecorderSendingOtherThanItListedNeverCompletes) {
    struct Case {
        const char* what;
        int64_t listed, holds;
        int64_t cut;  // -1: it sends everything it holds
    } cases[] = {
        {"fewer bytes than listed", 60000, 40000, -1},
        {"more bytes than listed", 40000, 60000, -1},
        {"every download stops half way", 60000, 60000, 30000},
    };
    int fake;
    int dev = loggedIn(fake);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("\\DCIM\\") + std::to_string(c.listed) + "_" + std::to_string(c.holds) + ".MP4";
        fakeusb_add_file(fake, name.c_str(), "video", nullptr, nullptr, nullptr, nullptr, c.holds);
        fakeusb_set_listed_size(fake, name.c_str(), c.listed);
        if (c.cut >= 0) fakeusb_cut_downloads(fake, name.c_str(), c.cut);
        DSJ_FileInfo i = info(std::u16string(name.begin(), name.end()), c.listed);
        for (int64_t offset : {int64_t{0}, int64_t{16344}}) {
            i.offset = offset;
            Progress p;
            ASSERT_EQ(0, download(dev, i, path("lie"), p));
            const int end = p.waitEnd();
            ASSERT_EQ(0, DSJ_StopDownload(dev));
            EXPECT_EQ(-2, end) << "offset " << offset;
            for (int v : p.snapshot()) EXPECT_LT(v, 100);
            EXPECT_LE(static_cast<int64_t>(readFile(path("lie")).size()), c.listed) << "nothing past the listed end";
        }
    }
}

// A deletion may reach the recorder while it sends another file (nothing forbids it): the
// file being sent stays the one asked for, and deleting that very file ends its transfer.
TEST_F(Download, DeletionsDuringATransferLeaveItsFileAlone) {
    int fake;
    int dev = loggedIn(fake);
    constexpr int64_t kSize = 16344 * 60;  // a piece a millisecond: 60 ms on the way
    std::vector<std::vector<uint8_t>> content(4, std::vector<uint8_t>(kSize));
    std::mt19937 rng(11);
    for (auto& c : content)
        for (auto& b : c) b = static_cast<uint8_t>(rng());
    const char* names[] = {"\\DCIM\\A.MP4", "\\DCIM\\B.MP4", "\\DCIM\\C.MP4", "\\DCIM\\D.MP4"};
    for (int i = 0; i < 4; ++i)
        fakeusb_add_file(fake, names[i], "video", nullptr, nullptr, nullptr, content[i].data(), kSize);
    fakeusb_set_pace(fake, 1);
    // B is sent while A, listed before it, is deleted.
    Progress p;
    ASSERT_EQ(0, download(dev, info(u"\\DCIM\\B.MP4", kSize), path("b.mp4"), p));
    p.waitFirst();
    ASSERT_EQ(0, DSJ_DeleteFile(dev, u"\\DCIM\\A.MP4"));
    ASSERT_EQ(100, p.waitEnd());
    EXPECT_TRUE(content[1] == readFile(path("b.mp4"))) << "B's own bytes";
    ASSERT_EQ(0, DSJ_StopDownload(dev));

    // C is deleted while it is sent: what came is no whole file.
    Progress q;
    ASSERT_EQ(0, download(dev, info(u"\\DCIM\\C.MP4", kSize), path("c.mp4"), q));
    q.waitFirst();
    ASSERT_EQ(0, DSJ_DeleteFile(dev, u"\\DCIM\\C.MP4"));
    EXPECT_EQ(-2, q.waitEnd());
    ASSERT_EQ(0, DSJ_StopDownload(dev));
    EXPECT_EQ(2, fakeusb_file_count(fake));
}

TEST_F(Download, UnplugMidDownloadReportsReadFailureThenRemoval) {
    // The failing read comes first, or the hot-plug scan finds the recorder gone while a read
    // still waits out its time-out: a stop's reads fail as no download's, and yet its caller
    // waits for an end.
    for (const bool removalFirst : {false, true}) {
        SCOPED_TRACE(removalFirst ? "the removal found first" : "the read failing first");
        int fake;
        int dev = loggedIn(fake);
        const size_t before = eventsNow().size();
        fakeusb_add_file(fake, "\\DCIM\\A.MP4", "video", nullptr, nullptr, nullptr, nullptr, 16344 * 10);
        if (removalFirst)
            fakeusb_stall_bulk(fake, 1);
        else
            fakeusb_unplug_at(fake, FAKEUSB_OP_BULK_READ, 4);
        Progress p;
        ASSERT_EQ(0, download(dev, info(u"\\DCIM\\A.MP4", 16344 * 10), path("a.mp4"), p));
        if (removalFirst) {
            p.waitFirst();
            fakeusb_unplug(fake);
        }
        ASSERT_TRUE(waitEvents(before + 1));
        const std::vector<int> told = p.snapshot();
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(-5, told.back()) << "the end, before the removal";
        auto ev = eventsNow();
        EXPECT_EQ(dev, ev.back().device);
        EXPECT_FALSE(ev.back().arrived);
        EXPECT_EQ(104, DSJ_StopDownload(dev));
        if (!removalFirst) {
            EXPECT_NE(std::string::npos, trace().find("read ret = -19\n"));
        }
    }
}

TEST_F(Download, RefusalsAndLocalFailures) {
    int fake;
    int dev = plugRecorder(fake);
    Progress p;
    DSJ_FileInfo i = info(u"\\DCIM\\A.MP4", 40000);
    EXPECT_EQ(103, download(dev, i, path("a"), p));
    ASSERT_EQ(0, DSJ_Login(dev, u"admin", u"123456"));
    EXPECT_EQ(104, DSJ_DownloadFile(dev, nullptr, u"x", nullptr, 0));
    EXPECT_EQ(104, DSJ_DownloadFile(dev, &i, nullptr, nullptr, 0));
    EXPECT_EQ(102, download(dev, i, path("a"), p));  // the recorder has no such file
    fakeusb_add_file(fake, "\\DCIM\\A.MP4", "video", nullptr, nullptr, nullptr, nullptr, 40000);
    fakeusb_script_processing(fake, 0x59, 16);
    EXPECT_EQ(1, download(dev, i, path("a"), p));
    fakeusb_script_processing(fake, 0x59, 15);
    // the reader runs on after the writer gave up and sees its second read fail
    int reads = fakeusb_op_count(fake, FAKEUSB_OP_BULK_READ);
    fakeusb_fail(fake, FAKEUSB_OP_BULK_READ, 1, 1);
    ASSERT_EQ(0, download(dev, i, path("no-such-folder/a"), p));
    EXPECT_EQ(-1, p.waitEnd());
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         fakeusb_op_count(fake, FAKEUSB_OP_BULK_READ) < reads + 2 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(0, DSJ_StopDownload(dev));
    EXPECT_EQ((std::vector<int>{-1}), p.snapshot());  // one end result per download
    // a new download after the stop works again
    Progress q;
    ASSERT_EQ(0, download(dev, i, path("a"), q));
    EXPECT_EQ(100, q.waitEnd());
    EXPECT_EQ(0, DSJ_Logout(dev));  // stops the finished download first
}

}  // namespace
