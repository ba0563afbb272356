// Counting and ending processes by executable name.
#include "TestEnv.h"
#include "TestProcesses.h"

namespace {

TEST(ProcessCount, ExactNamesOnlyAndLastMatchReported)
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

TEST(ProcessCount, TerminateChecksTheName)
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

TEST(ProcessCount, UptimeIsReadable)
{
    EXPECT_GT(SystemUptimeMs(), 0);
}

} // namespace
