// The upgrade service run as the station runs it: from its own folder, with one package path; its
// record read back and checked against sha256sum.
#include "ProgramTempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Both tests put everything they create under this one folder: the service copies, the package and
// the refusal cases' paths.
testkit::ProgramTempDir g_tmp("pellory-test-");

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns only what the command prints to standard output. Its exit status is dropped and a failed
// popen gives an empty string, so a caller has to check the result itself.
std::string shell(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The service installed in a folder of its own.
struct Service {
    // Members initialise in declaration order, so dir has to stay ahead of program, which is built
    // from it.
    std::string dir = g_tmp.fresh("svc-");
    std::string program = dir + "/Pellory";
    pid_t pid = -1;

    // The service writes its record beside its own executable, so a private copy gives each
    // Service a record file that no other one shares.
    Service() { fs::copy_file(PELLORY_PATH, program); }
    ~Service() { end(); }
    // Only one child is tracked: a second start overwrites pid, so a running service has to be
    // ended first.
    void start(const std::vector<std::string>& args)
    {
        pid = ::fork();
        if (pid == 0) {
            // The program path takes argv[0], so an empty args list gives the service an argc of
            // 1, which it reports as 0 given.
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    // The exit code once it left by itself within the time, else -1 (still running).
    int exitWithin(std::chrono::milliseconds time)
    {
        for (auto end = std::chrono::steady_clock::now() + time; std::chrono::steady_clock::now() < end;) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // The child is reaped by now and its number may be reused, so it is forgotten
                // before end() could signal it.
                pid = -1;
                // Death by signal is reported as 128 plus the signal, so SIGKILL (9) gives 137 and
                // can't be mistaken for the -1 of a running service.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // Does nothing once pid is -1, so an explicit call followed by the destructor is fine. The
    // blocking wait means the process is gone on return.
    void end()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    std::string record() const { return readAll(dir + "/Pellory.txt"); }
    // The record once it holds a whole line.
    std::string waitRecord() const
    {
        // Up to 1000 rounds of 10 ms, about ten seconds. A record file that does not exist yet
        // reads as empty and just costs another round.
        for (int i = 0; i < 1000; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
            const std::string r = record();
            if (!r.empty() && r.back() == '\n')
                return r;
        }
        return record();
    }
};

// The record line without its leading time stamp.
std::string withoutTime(const std::string& line)
{
    // The time stamp holds no blank, so the first one ends it; blanks inside the package name stay
    // in the result.
    const size_t space = line.find(' ');
    return space == std::string::npos ? line : line.substr(space + 1);
}

} // namespace

TEST(Pellory, RecordsThePackageItWasAskedToInstallAndWaitsToBeEnded)
{
    Service svc;
    // A name as a package may arrive under: blanks, quotes, a shell's separators.
    const std::string package = g_tmp.path() + "/Vaskor pkg \"2\"; rm -rf x.zip";
    {
        // The inner block closes the stream, so all 100000 bytes are in the file before the
        // service starts reading it.
        std::ofstream out(package, std::ios::binary);
        for (int i = 0; i < 100000; ++i)
            out.put(char(i * 7));
    }
    svc.start({package});
    const std::string line = svc.waitRecord();
    // Single quotes keep the name's double quotes, blanks and semicolon from the shell. The digest
    // is the first 64 characters of the output.
    const std::string sum = shell("sha256sum < '" + g_tmp.path() + "/Vaskor pkg \"2\"; rm -rf x.zip'").substr(0, 64);
    ASSERT_EQ(sum.size(), 64u);
    EXPECT_EQ(withoutTime(line), "install \"" + g_tmp.path() + "/Vaskor pkg \\\"2\\\"; rm -rf x.zip\" bytes=100000 sha256=" +
                                     sum + "\n");
    // The time is UTC, to the second.
    EXPECT_EQ(line.find(' '), 20u) << line;
    EXPECT_EQ(line[19], 'Z') << line;
    EXPECT_EQ(svc.exitWithin(std::chrono::milliseconds(300)), -1) << "the service left before the station ended it";
    svc.end();

    // A second request is added below the first.
    svc.start({package});
    // waitRecord would return at once here, since the first request's line already ends in a
    // newline; the loop counts newlines instead.
    std::string both = svc.record();
    for (int i = 0; i < 1000 && std::count(both.begin(), both.end(), '\n') < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        both = svc.record();
    }
    EXPECT_EQ(both.substr(0, line.size()), line);
    EXPECT_EQ(withoutTime(both.substr(line.size())), withoutTime(line));
}

TEST(Pellory, RefusesWhatIsNotOnePackageAndLeaves)
{
    const std::string dir = g_tmp.fresh("refused-");
    const struct {
        std::vector<std::string> args;
        int exit;
        std::string record;
    } cases[] = {
        {{}, 2, "refused: one package path expected, 0 given"},
        {{"a.zip", "b.zip"}, 2, "refused: one package path expected, 2 given"},
        {{dir + "/missing.zip"}, 1, "refused \"" + dir + "/missing.zip\": not a readable file"},
        {{dir}, 1, "refused \"" + dir + "\": not a readable file"},
        {{dir + "/line\nbreak.zip"}, 1, "refused \"" + dir + "/line\\x0abreak.zip\": not a readable file"},
    };
    // A new Service per case starts with no record, so the file must hold exactly one line. It is
    // written before the service exits, so it can be read once the exit code is in.
    for (const auto& c : cases) {
        Service svc;
        svc.start(c.args);
        EXPECT_EQ(svc.exitWithin(std::chrono::seconds(20)), c.exit) << c.record;
        EXPECT_EQ(withoutTime(svc.record()), c.record + "\n");
    }
}
