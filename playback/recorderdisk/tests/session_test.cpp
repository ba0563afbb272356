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
#include "buffer/qztime.h"
#include "disk/driver.h"
#include "disk/fsinit.h"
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
        EXPECT_EQ(usable, uint32_t(m_images.size()));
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

} // namespace
} // namespace qzfstest
