// What a recorder disk keeps across writing sessions, each in its own process started and ended
// as a recorder is: recordings of earlier sessions stay listed and readable after a session that
// exits without any shut-down step, and after a session killed at any point of a recording.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileFixture.h"
#include "Pattern.h"
#include "adapt/qzadapt.h"
#include "buffer/qzbase.h"
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/fsinit.h"
#include "file/qzsearch.h"
#include "ide/ide.h"

using namespace Vidrel::qzfs;

namespace qzfstest {
namespace {

struct Session
{
    bool killed = false;
    int status = -1;
    std::vector<std::string> lines;
};

// A recording as the listing of its day and channel shows it.
struct Listed
{
    std::string name;
    uint32_t first = 0;
    uint64_t size = 0;
};

class SessionTest : public FileFixture
{
protected:
    // Runs the recorder process over the images with `args`; its output lines and how it ended.
    Session record(const std::vector<std::string>& args)
    {
        sync_all_dev();
        qz_close_disks();
        std::string disks;
        for (size_t i = 0; i < m_images.size(); ++i)
            disks += (i ? ";" : "") + m_images[i];
        int out[2];
        Session s;
        if (::pipe(out) != 0)
            return s;
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::setenv("VIDREL_RECORDER_DISKS", disks.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(QZFS_RECORDER)};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(QZFS_RECORDER, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        s.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            s.lines.push_back(line);
        return s;
    }

    // The next start-up over the images, as a recorder's or the library's.
    void startUp()
    {
        ide_init();
        takeLog();
        uint32_t usable = 0;
        EXPECT_EQ(qz_file_sys_init(&usable, 0), 0);
        EXPECT_GE(usable, 1u);
    }

    std::vector<Listed> list(const std::string& folder)
    {
        std::vector<Listed> out;
        QzFindData entry;
        const intptr_t h = qz_findfirst((folder + "/*").c_str(), &entry);
        if (h == -1)
            return out;
        do
        {
            Listed l;
            l.name = entry.name;
            l.size = entry.size;
            const size_t at = l.name.find("[@");
            l.first = at == std::string::npos ? 0 : uint32_t(std::strtoul(l.name.c_str() + at + 2, nullptr, 16));
            out.push_back(l);
        } while (qz_findnext(h, &entry) == 0 && out.size() < 1000);
        EXPECT_EQ(qz_findclose(h), 0);
        return out;
    }

    // Every byte of the recording at the path, read through the interface.
    static std::vector<uint8_t> readAll(const std::string& path)
    {
        std::vector<uint8_t> got;
        QzHandle h = qz_fopen(path.c_str(), "rb");
        EXPECT_NE(h, nullptr) << path;
        if (!h)
            return got;
        std::vector<uint8_t> buf(100000);
        for (;;)
        {
            const size_t n = qz_fread(buf.data(), 1, buf.size(), h);
            got.insert(got.end(), buf.begin(), buf.begin() + long(n));
            if (n < buf.size())
                break;
        }
        qz_fclose(h);
        return got;
    }

    static std::string folder(int64_t at, uint32_t channel)
    {
        const QzTimeFields t = qz_unpack_time(qz_packed_from_seconds(at));
        char path[64];
        std::snprintf(path, sizeof path, "/mnt/idea0/%04d-%02d-%02d/%u", t.year, t.month, t.day, channel);
        return path;
    }
};

// "done <first> <bytes> <seed>" lines of a session.
struct Done
{
    uint32_t first;
    size_t bytes;
    uint32_t seed;
};

std::vector<Done> finishedIn(const Session& s)
{
    std::vector<Done> out;
    for (const std::string& line : s.lines)
    {
        std::istringstream in(line);
        std::string word;
        Done d;
        if (in >> word && word == "done" && in >> std::hex >> d.first >> std::dec >> d.bytes >> d.seed)
            out.push_back(d);
    }
    return out;
}

TEST_F(SessionTest, RecordingsOfEarlierSessionsSurviveTheNextSessions)
{
    formattedDisks({kFileImageBytes});
    const size_t bytes = (size_t(3) << 20) + 5 * 1024; // whole kilobytes: a close pads to one
    std::vector<Done> all;
    for (int i = 0; i < 3; ++i)
    {
        const Session s = record({std::to_string(kNow + 600 * i), "1", "1", std::to_string(bytes)});
        ASSERT_EQ(s.status, 0) << "session " << i;
        const std::vector<Done> done = finishedIn(s);
        ASSERT_EQ(done.size(), 1u);
        for (const Done& d : all)
            EXPECT_NE(d.first, done[0].first) << "session " << i << " wrote over an earlier recording";
        all.push_back(done[0]);
    }
    startUp();
    const std::vector<Listed> listed = list(folder(kNow, 1));
    ASSERT_EQ(listed.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i)
    {
        SCOPED_TRACE(listed[i].name);
        EXPECT_EQ(listed[i].first, all[i].first);
        EXPECT_EQ(listed[i].size, bytes);
        EXPECT_TRUE(readAll(folder(kNow, 1) + "/" + listed[i].name) == pattern(bytes, all[i].seed));
    }
}


// "cut <accepted> <first> <seed>" of a killed session.
bool cutIn(const Session& s, Done* out)
{
    for (const std::string& line : s.lines)
    {
        std::istringstream in(line);
        std::string word;
        if (in >> word && word == "cut" && in >> out->bytes >> std::hex >> out->first >> std::dec >> out->seed)
            return true;
    }
    return false;
}

TEST_F(SessionTest, APowerCutAtAnyPointLosesNothingFinishedAndNothingHalf)
{
    formattedDisks({kFileImageBytes});
    const size_t bytes = (size_t(3) << 20) + 7 * 1024;
    const size_t cluster = size_t(kSpc) * 512;
    struct Cut
    {
        const char* point;
        uint64_t n;
    } cuts[] = {
        {"inside", 5 * cluster + 1234}, // inside a cluster, the writer's buffer not yet written
        {"boundary", 0},                // the recording's first cluster taken, nothing in it yet
        {"boundary", 9},                // a later cluster taken, nothing in it yet
        {"save", 1},                    // between the two copies of the record at a periodic save
        {"finish", 1},                  // at the first write of the close
        {"finish", 4},
        {"boundary", 3},                // once more after the cuts, on the restored disk
    };
    std::vector<Done> finished;
    std::map<uint32_t, std::vector<uint8_t>> cutKept; // what each cut recording read after its restore
    int64_t start = kNow;
    for (const Cut& c : cuts)
    {
        SCOPED_TRACE(testing::Message() << c.point << " " << c.n);
        const Session s = record({std::to_string(start), "1", "1", std::to_string(bytes), c.point, std::to_string(c.n)});
        start += 600;
        ASSERT_TRUE(s.killed) << "status " << s.status << (s.lines.empty() ? "" : ": " + s.lines.back());
        const std::vector<Done> done = finishedIn(s);
        ASSERT_EQ(done.size(), 1u);
        finished.push_back(done[0]);
        Done cut;
        ASSERT_TRUE(cutIn(s, &cut));

        startUp();
        EXPECT_TRUE(logHas("restore_fs41()")) << "the next mount restores";
        ASSERT_EQ(get_pdp(0, 0)->close, CLOSE_CLEAN);
        const std::vector<Listed> listed = list(folder(kNow, 1));
        std::map<uint32_t, Listed> byFirst;
        for (const Listed& l : listed)
            byFirst[l.first] = l;
        for (const Done& d : finished)
        {
            SCOPED_TRACE(d.seed);
            ASSERT_EQ(byFirst.count(d.first), 1u) << "a finished recording is listed";
            EXPECT_EQ(byFirst[d.first].size, bytes);
            EXPECT_TRUE(readAll(folder(kNow, 1) + "/" + byFirst[d.first].name) == pattern(bytes, d.seed));
        }
        for (const auto& kept : cutKept)
        {
            ASSERT_EQ(byFirst.count(kept.first), 1u) << "a cut recording kept its place";
            EXPECT_TRUE(readAll(folder(kNow, 1) + "/" + byFirst[kept.first].name) == kept.second)
                << "a cut recording was written over";
        }
        if (cut.first == 0 || byFirst.count(cut.first) == 0)
        {
            EXPECT_EQ(listed.size(), finished.size() + cutKept.size()) << "nothing else is listed";
            continue;
        }
        // Listed: its whole listed length reads, the bytes the writer gave as far as they
        // reached the disk, then only what the cluster held before (a fresh image: zeros).
        const Listed& l = byFirst[cut.first];
        const std::vector<uint8_t> got = readAll(folder(kNow, 1) + "/" + l.name);
        EXPECT_EQ(got.size(), l.size) << "what is listed reads";
        const std::vector<uint8_t> data = pattern(bytes, cut.seed);
        size_t same = 0;
        while (same < got.size() && got[same] == data[same % data.size()])
            ++same;
        EXPECT_GE(same + QZ_LARGE_BUFFER, std::min<size_t>(cut.bytes, got.size())) << "what was written before the cut reads";
        EXPECT_TRUE(std::all_of(got.begin() + long(same), got.end(), [](uint8_t b) { return b == 0 || b == 0xFF; }))
            << "only the writer's bytes or what the cluster held: " << same << " of " << got.size();
        EXPECT_LE(got.size(), cut.bytes + cluster + QZ_LARGE_BUFFER);
        cutKept[cut.first] = got;
        EXPECT_EQ(listed.size(), finished.size() + cutKept.size()) << "nothing else is listed";

        // The independent reader agrees: every chain closed and matching the index.
        sync_all_dev();
        qz_close_disks();
        const diskimage::CommandResult r = diskimage::run({"python3", std::getenv("QZFSCHECK"), imagePath(0)});
        EXPECT_EQ(r.status, 0) << r.output.substr(r.output.find("\"errors\""), 3000);
    }
}


TEST_F(SessionTest, TwoDisksAreWrittenAndSearchedByTheirDriverTypes)
{
    formattedDisks({kFileImageBytes, kFileImageBytes});
    ASSERT_EQ(SetDriverType(1, 0, 5), 0);
    const size_t bytes = size_t(1) << 20;
    struct Written
    {
        const char* drive;
        uint32_t disk;
        int64_t at;
        Done done;
    } written[] = {{"idea0", 0, kNow, {}}, {"ideb0", 1, kNow + 600, {}}, {"idea0", 0, kNow + 1200, {}}};
    for (Written& w : written)
    {
        const Session s = record({std::to_string(w.at), std::string(w.drive) + "/1", "1", std::to_string(bytes)});
        ASSERT_EQ(s.status, 0) << w.drive;
        ASSERT_EQ(finishedIn(s).size(), 1u);
        w.done = finishedIn(s)[0];
    }
    startUp();
    for (const Written& w : written)
    {
        char path[128];
        const QzTimeFields t = qz_unpack_time(qz_packed_from_seconds(w.at));
        std::snprintf(path, sizeof path, "/mnt/%s/%04d-%02d-%02d/1/%02d.%02d.%02d-%02d.%02d.%02d[R][@%x][0].dav", w.drive,
                      t.year, t.month, t.day, t.hour, t.minute, t.second, t.hour, t.minute, t.second, w.done.first);
        EXPECT_TRUE(readAll(path) == pattern(bytes, w.done.seed)) << path;
    }

    struct Case
    {
        uint32_t mask;
        std::vector<int> found; // indexes into written, in time order
    } cases[] = {
        {1u << 0, {0, 2}},
        {1u << 5, {1}},
        {(1u << 0) | (1u << 5), {0, 1, 2}},
        {1u << 7, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mask);
        uint32_t count = 16;
        std::vector<uint8_t> records(72 * 16, 0);
        const int r = qz_file_search(0xFFFF, 0, 0xFFFFFFFFu, &count, records.data(), 0xFF, 0, c.mask);
        EXPECT_EQ(r == 0, !c.found.empty()) << r;
        ASSERT_EQ(count, c.found.size());
        for (size_t i = 0; i < c.found.size(); ++i)
        {
            const Written& w = written[c.found[i]];
            const uint8_t* rec = records.data() + 72 * i;
            EXPECT_EQ(rd32(rec + 24), w.disk) << i;
            EXPECT_EQ(rd32(rec + 28), 0u) << i;
            EXPECT_EQ(rd32(rec + 32), w.done.first) << i;
            EXPECT_EQ(rd32(rec + 20), (QZ_FRAME_INDEX_BYTES + bytes) / 1024) << "outside reader mode with its frame index";
            EXPECT_EQ(rd32(rec + 12), qz_packed_from_seconds(w.at)) << i;
        }
    }
}

} // namespace
} // namespace qzfstest
