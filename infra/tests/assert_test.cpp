/*
 * Checks the exact text and exit behaviour of failed assertions, then how systemCall splits,
 * limits and reports commands, and last the process id. The assertion cases end the process, so
 * they run as death tests in a child and are matched on standard error. The systemCall cases stay
 * in this process and read log lines through Capture, which the print hook fills.
 */
#include "Infra/Assert.h"
#include "Infra/Log.h"

#include <gtest/gtest.h>

#include "ProgramTempDir.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace Orvex::Infra;

namespace {

void toStderr(const char* line) { std::fputs(line, stderr); }

// The hook is a plain function with no object to carry, so the lines land in this global, which
// each Capture clears.
std::vector<std::string> g_lines;
void collect(const char* line) { g_lines.emplace_back(line); }

class Capture {
public:
  // Time, colour and thread id are turned off so that a test can compare whole lines.
  Capture() {
    g_lines.clear();
    PrintOptions o;
    o.hideTime = true;
    o.noColour = true;
    setPrintOptions(o);
    char off[] = "off", thread[] = "-logthread";
    char* argv[] = {thread, off};
    logFilterCommand(2, argv);
    setPrintHook(PrintProc(&collect));
  }
  // Sets fixed defaults, not the settings found before, so Captures must not be nested.
  ~Capture() {
    setPrintHook(PrintProc());
    setPrintOptions(PrintOptions());
    char on[] = "on", thread[] = "-logthread";
    char* argv[] = {thread, on};
    logFilterCommand(2, argv);
  }
};

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

} // namespace

TEST(AssertionDeathTest, ReportGoesToStandardErrorThenTheLogThenTheProcessAborts) {
  // Runs only in the child process, so the level, options and hook set here do not reach later
  // tests.
  auto report = [] {
    setLogLevel(4);
    PrintOptions o;
    o.hideTime = true;
    o.noColour = true;
    setPrintOptions(o);
    setPrintHook(PrintProc(&toStderr));
    // The report's second line is built from errno, here "No such file or directory".
    errno = ENOENT;
    assertionFailed("m_internal->m_handle", "bool Orvex::Infra::CMutex::enter()", "src/Mutex.cpp", 41);
  };
  EXPECT_EXIT(report(), testing::KilledBySignal(SIGABRT),
              "^\\*\\*\\*\\*\\* Internal Program Error - assertion \\(m_internal->m_handle\\) failed in bool "
              "Orvex::Infra::CMutex::enter\\(\\): src/Mutex.cpp\\(41\\)\n"
              "m_internal->m_handle: No such file or directory\n"
              "\\[\\] info  tid:[0-9]+ custom_abort, line : 31$");
}

TEST(AssertionDeathTest, MessageFormAndTheDefaultLevelThatHidesTheLogLine) {
  auto report = [] {
    errno = 0;
    assertionFailedMessage("px != 0", "T& f()", "a.h", 7, "null pointer");
  };
  EXPECT_EXIT(report(), testing::KilledBySignal(SIGABRT),
              "^\\*\\*\\*\\*\\* Internal Program Error - assertion \\(px != 0\\) failed in T& f\\(\\): a.h\\(7\\): "
              "null pointer\npx != 0: Success\n$");
}

TEST(AssertionDeathTest, CheckMacroNamesTheExpression) {
  int* handle = nullptr;
  EXPECT_DEATH(ORVEX_ASSERT(handle != nullptr), "assertion \\(handle != nullptr\\) failed in .*assert_test.cpp\\(");
  ORVEX_ASSERT(handle == nullptr); // holds: nothing happens
}

TEST(SystemCall, RunsTheProgramWithoutAShellAndWaits) {
  Capture capture;
  testkit::ProgramTempDir temp("syscall");
  const std::string dir = temp.path();
  // With an empty path the files below would be created in the root directory.
  ASSERT_FALSE(dir.empty());

  // Quotes group an argument; a ';' is just a character, not a command separator.
  const std::string cmd = "touch \"" + dir + "/with space\" " + dir + "/a;touch " + dir + "/b";
  EXPECT_EQ(0, systemCall(cmd.c_str()));
  EXPECT_TRUE(exists(dir + "/with space"));
  // touch gets three arguments: "with space", "a;touch" and "b". A shell would have made "a"
  // instead.
  EXPECT_TRUE(exists(dir + "/a;touch"));
  EXPECT_TRUE(exists(dir + "/b"));
  EXPECT_FALSE(exists(dir + "/a"));

  EXPECT_EQ(0, systemCall("false")); // the exit code is not looked at
  EXPECT_TRUE(g_lines.empty());
}

TEST(SystemCall, LengthLimitIs259Characters) {
  Capture capture;
  std::string cmd = "true ";
  // "true " is 5 characters, so 254 more reach 259, the longest accepted command; the "y" added
  // later makes 260.
  cmd += std::string(259 - cmd.size(), 'x');
  ASSERT_EQ(259u, cmd.size());
  EXPECT_EQ(0, systemCall(cmd.c_str()));
  EXPECT_TRUE(g_lines.empty());

  cmd += "y";
  EXPECT_EQ(-1, systemCall(cmd.c_str()));
  // Stops the test before g_lines[0] is read from an empty vector.
  ASSERT_EQ(1u, g_lines.size());
  EXPECT_EQ("[] error systemCall's input parameter is too long, command : " + cmd + ", line: 122 \n", g_lines[0]);
}

TEST(SystemCall, ProgramThatCannotStartGivesTheWarning) {
  Capture capture;
  EXPECT_EQ(-1, systemCall("/nonexistent/program arg"));
  // An empty command also counts as a failed start, with its own warning.
  EXPECT_EQ(-1, systemCall(""));
  ASSERT_EQ(2u, g_lines.size());
  EXPECT_EQ("[] warn  systemCall CreateProcessA cmd : /nonexistent/program arg failed, line :  162\n", g_lines[0]);
  EXPECT_EQ("[] warn  systemCall CreateProcessA cmd :  failed, line :  162\n", g_lines[1]);
}

TEST(ProcessId, IsThisProcess) { EXPECT_EQ(static_cast<uint64_t>(getpid()), getCurrentProcessId()); }
