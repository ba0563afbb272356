// Counting and ending processes by executable name.
#include "TestEnv.h"
#include "TestProcesses.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Only this program's children count: the same tests of other suites may run at once.
class ProcessCount : public ::testing::Test {
protected:
    void SetUp() override { SetProcessParentScope(getpid()); }
    void TearDown() override { SetProcessParentScope(0); }
};

TEST_F(ProcessCount, ExactNamesOnlyAndLastMatchReported)
{
    TempWorld world;
    NamedProcesses procs(world.path());
    const QString name = "VkCountMe";
    const qint64 first = procs.Start(name);
    const qint64 second = procs.Start(name);
    procs.Start("vkcountme");         // other letter case
    procs.Start("VkCountMe.exe");     // longer name
    procs.Start("XVkCountMe");
    ASSERT_TRUE(WaitForCount(name, 2));
    quint32 pid = 0;
    EXPECT_EQ(GetProcessCount(name, &pid), 2);
    EXPECT_EQ(pid, quint32(qMax(first, second)));

    quint32 untouched = 77;
    EXPECT_EQ(GetProcessCount("NoSuchProgramHere", &untouched), 0);
    EXPECT_EQ(untouched, 77u);
}

TEST_F(ProcessCount, TerminateChecksTheName)
{
    TempWorld world;
    NamedProcesses procs(world.path());
    const qint64 pid = procs.Start("VkEndMe");
    ASSERT_TRUE(WaitForCount("VkEndMe", 1));
    EXPECT_FALSE(TerminateProcessByPid(quint32(pid), "SomethingElse"));
    EXPECT_EQ(GetProcessCount("VkEndMe", nullptr), 1);
    EXPECT_TRUE(TerminateProcessByPid(quint32(pid), "VkEndMe"));
    EXPECT_TRUE(WaitForCount("VkEndMe", 0));
    EXPECT_FALSE(TerminateProcessByPid(0, "VkEndMe"));
}

TEST_F(ProcessCount, AProgramOutsideTheScopeIsNeitherCountedNorEnded)
{
    TempWorld world;
    NamedProcesses procs(world.path());
    const QString name = QStringLiteral("VkScoped%1").arg(getpid()); // unique among suites
    procs.Start(name);
    qint64 stranger = 0; // detached: its parent is not this program
    ASSERT_TRUE(QProcess::startDetached(procs.Install(name), QStringList(), QString(), &stranger));
    SetProcessParentScope(0);
    ASSERT_TRUE(WaitForCount(name, 2));
    SetProcessParentScope(getpid());
    quint32 pid = 0;
    EXPECT_EQ(GetProcessCount(name, &pid), 1);
    EXPECT_NE(pid, quint32(stranger));
    EXPECT_FALSE(TerminateProcessByPid(quint32(stranger), name));
    SetProcessParentScope(0);
    EXPECT_EQ(GetProcessCount(name, nullptr), 2);
    EXPECT_TRUE(TerminateProcessByPid(quint32(stranger), name));
}

TEST_F(ProcessCount, AFolderScopeCountsAndEndsOnlyTheProgramsOfThatFolder)
{
    TempWorld world;
    ASSERT_TRUE(QDir(world.path()).mkpath("a") && QDir(world.path()).mkpath("b"));
    NamedProcesses inA(world.file("a")), inB(world.file("b"));
    const QString name = QStringLiteral("VkFolder");
    const qint64 ours = inA.Start(name);
    const qint64 other = inB.Start(name);
    ASSERT_TRUE(WaitForCount(name, 2));
    // Given through a link: the kernel names the program by its resolved path.
    ASSERT_TRUE(QFile::link(world.file("a"), world.file("link")));
    struct Case {
        QString folder;
        int count;
    } cases[] = {{world.file("link"), 1}, {world.file("a/"), 1}, {world.file("gone"), 0}, {QString(), 2}};
    for (const Case &c : cases) {
        SetProcessFolderScope(c.folder);
        quint32 pid = 0;
        EXPECT_EQ(GetProcessCount(name, &pid), c.count) << c.folder.toStdString();
        if (c.count == 1) {
            EXPECT_EQ(pid, quint32(ours));
        }
    }
    SetProcessFolderScope(world.file("a"));
    EXPECT_FALSE(TerminateProcessByPid(quint32(other), name));
    SetProcessFolderScope(QString());
    EXPECT_EQ(GetProcessCount(name, nullptr), 2);
}

TEST(ProcessUptime, IsReadable)
{
    EXPECT_GT(SystemUptimeMs(), 0);
}

} // namespace

// A descriptor opened without close-on-exec, as libraries open their sockets, stays in the parent
// and never reaches a detached helper, which may outlive every connection of the session.
TEST(DetachedProcess, InheritsNoDescriptorBeyondItsStandardStreams)
{
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct stat own {};
    ASSERT_EQ(::fstat(sock, &own), 0);
    const QString socketLink = QStringLiteral("socket:[%1]").arg(quint64(own.st_ino));

    qint64 pid = 0;
    ASSERT_TRUE(StartDetachedProcess(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, QString(), &pid));
    ASSERT_GT(pid, 0);
    // Its descriptors are read once it runs sleep itself, past the exec, and its loader has closed
    // the libraries it opened there: an inherited descriptor would stay to the deadline.
    const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
    const auto beyondStandard = [&fdDir] {
        QStringList found;
        for (const QFileInfo &fd : QDir(fdDir).entryInfoList(QDir::System | QDir::NoDotAndDotDot))
            if (fd.fileName().toInt() > 2)
                found << fd.fileName() + QStringLiteral(" -> ") + fd.symLinkTarget();
        return found;
    };
    const auto runsSleep = [pid] {
        return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == QFileInfo("/bin/sleep").canonicalFilePath();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    QStringList inherited;
    while (!(runsSleep() && (inherited = beyondStandard()).isEmpty()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool ranSleep = runsSleep();
    const bool holdsSocket = QFileInfo(fdDir + QLatin1Char('/') + QString::number(sock)).symLinkTarget().endsWith(socketLink);
    ::kill(pid_t(pid), SIGKILL);
    ::close(sock);
    EXPECT_TRUE(ranSleep);
    EXPECT_FALSE(holdsSocket);
    EXPECT_TRUE(inherited.isEmpty()) << inherited.join(QStringLiteral(", ")).toStdString();
}

// The helper runs as started: found on PATH by its name, in the folder given, in a session of
// its own; once it ends nothing of it is left (its exit is collected); a program that is not
// there is not started.
TEST(DetachedProcess, RunsInItsFolderInASessionOfItsOwnAndLeavesNothingBehind)
{
    TempWorld world; // the current folder
    const QString folder = world.file("run");
    ASSERT_TRUE(QDir().mkpath(folder));
    qint64 pid = 0;
    ASSERT_TRUE(StartDetachedProcess(QStringLiteral("sleep"), {QStringLiteral("1")}, folder, &pid));
    ASSERT_GT(pid, 0);
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    EXPECT_EQ(QFileInfo(proc + "/cwd").symLinkTarget(), QFileInfo(folder).canonicalFilePath());
    EXPECT_NE(::getsid(pid_t(pid)), ::getsid(0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (QFileInfo::exists(proc) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(QFileInfo::exists(proc)) << "left behind after it ended";

    qint64 untouched = 77;
    EXPECT_FALSE(StartDetachedProcess(world.file("NoSuchProgram"), {}, QString(), &untouched));
    EXPECT_FALSE(StartDetachedProcess(QStringLiteral("NoSuchProgramOnPath"), {}, QString(), &untouched));
    EXPECT_EQ(untouched, 77);
}

// Helpers start while other threads allocate and free without a pause: the child must take no
// lock between its fork and its exec (another thread may hold one at the fork, and a child
// waiting for it would never run its program). Every start comes back with its program run.
TEST(DetachedProcess, StartsWhileOtherThreadsAllocate)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    // Bursts of small blocks, each freed again: the allocator's shared lists (and their locks)
    // are in use nearly all the time.
    for (int i = 0; i < 8; ++i)
        churn.emplace_back([&stop] {
            std::vector<std::unique_ptr<char[]>> blocks(4096);
            for (size_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                for (auto &block : blocks)
                    block.reset(new char[8 + n % 64]);
                for (auto &block : blocks)
                    block.reset();
            }
        });
    // On a thread of its own: a start that never comes back fails the test instead of holding it.
    constexpr int kStarts = 200;
    struct Progress {
        std::atomic<int> started{0};
        std::atomic<bool> done{false};
    };
    auto progress = std::make_shared<Progress>();
    std::thread([progress] {
        for (int i = 0; i < kStarts; ++i) {
            qint64 pid = 0;
            if (StartDetachedProcess(QStringLiteral("/bin/true"), {}, QString(), &pid) && pid > 0)
                ++progress->started;
        }
        progress->done = true;
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!progress->done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (std::thread &t : churn)
        t.join();
    ASSERT_TRUE(progress->done) << "a start never came back, after " << progress->started << " starts";
    EXPECT_EQ(kStarts, progress->started.load());
}
