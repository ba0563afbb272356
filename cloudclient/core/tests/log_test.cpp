/*
 * Checks CLog through the files it writes below a fresh temporary directory, with a fake clock
 * deciding the dates. The logger is one instance for the whole process, so the fixture resets it
 * before and after each test. Lines stay in memory until a flush, so a test flushes before it
 * looks for them. writeText stores bytes as they are, while the printers such as logInfo filter by
 * level and add prefixes.
 */
#include "common/Log.h"

#include "Infra/Log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using Orvex::Kelm::CLog;
namespace Kelm = Orvex::Kelm;

namespace {
// The time the logger sees; tests set it forward to reach the next day.
time_t g_now = 0;
time_t fakeNow() { return g_now; }

// A missing file reads as an empty string, the same as an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
void touch(const std::string& path) { std::ofstream(path) << "old\n"; }

// Noon in local time keeps well away from the change of date. With tm_isdst at -1, mktime works
// out daylight saving itself.
time_t noonOf(int year, int month, int day) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return mktime(&t);
}

class CloudLog : public testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelmlogXXXXXX";
    // mkdtemp fills in the local array and returns a pointer to it; the string keeps a copy.
    dir = mkdtemp(tmpl);
    g_now = noonOf(2026, 3, 10);
    CLog::setClock(&fakeNow);
    CLog::instance().resetForTest();
  }
  void TearDown() override {
    CLog::instance().resetForTest();
    CLog::setClock(nullptr);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }
  CLog::Config config(bool rolling, int mb = 10, int keep = 2) {
    CLog::Config c;
    // Neither level exists yet after SetUp, so configure has to create both.
    c.dir = dir + "/log/sub";
    c.name = "SDK";
    // Level 4 lets info through and holds back debug, which needs 6.
    c.level = 4;
    c.rolling = rolling;
    c.maxSizeMB = mb;
    c.keep = keep;
    c.cacheSize = 4 << 20;
    return c;
  }
  std::string dir;
};

struct InfraCapture {
  InfraCapture() { Orvex::Infra::attachPrint(Orvex::Infra::PrintProc(&InfraCapture::take, this)); }
  // Detaches with a newly built proc of the same object and method, so the two must compare equal
  // by value.
  ~InfraCapture() { Orvex::Infra::detachPrint(Orvex::Infra::PrintProc(&InfraCapture::take, this)); }
  void take(const char* s) {
    std::lock_guard<std::mutex> g(lock);
    text += s;
  }
  std::mutex lock;
  std::string text;
};
} // namespace

TEST_F(CloudLog, TextsUpToTheFlushThresholdLessOverheadAreTaken) {
  CLog::instance().configure(config(true));
  // The longest text that is taken. One byte more is refused with -1 and a message on stderr that
  // puts 524289 against 524288.
  std::string big(CLog::flushThreshold - CLog::textOverhead, 'x');
  EXPECT_EQ(static_cast<int>(big.size()), CLog::instance().writeText(1, big.data(), big.size()));
  big.push_back('y');
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, CLog::instance().writeText(1, big.data(), big.size()));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("log buff size: 524288 < log text length: 524289"));
  EXPECT_EQ(-1, CLog::instance().write(5, "bad level"));
  CLog::instance().flush();
  // Only the first text is in the file, without any prefix; the size is less one for the 'y' added
  // since.
  EXPECT_EQ(big.size() - 1, readFile(dir + "/log/sub/SDK_log_current.log").size());
}

TEST_F(CloudLog, RollingKeepsTheNewestFilesAndDropsTheOldest) {
  CLog::instance().configure(config(true, 1, 2));
  // A text is 1 + 100000 + 1 bytes. Eleven make 1100022, past the 1048576 of 1 MB, while ten would
  // stay below it.
  const std::string line(100000, 'a');
  // Each round writes past 1 MB and flushes; the next flush rotates.
  for (char mark : {'1', '2', '3', '4'}) {
    for (int i = 0; i < 11; ++i) {
      std::string t = std::string(1, mark) + line + "\n";
      CLog::instance().writeText(1, t.data(), t.size());
    }
    CLog::instance().flush();
  }
  const std::string base = dir + "/log/sub/SDK_log_";
  // The flushes of rounds 2, 3 and 4 each rotate first, so round 4 is current, 3 and 2 are in the
  // numbered files, and round 1 is gone.
  EXPECT_EQ('4', readFile(base + "current.log")[0]);
  EXPECT_EQ('3', readFile(base + "1.log")[0]);
  EXPECT_EQ('2', readFile(base + "2.log")[0]);
  EXPECT_FALSE(exists(base + "3.log"));

  // A negative keep count means 3.
  CLog::instance().configure(config(true, 1, -1));
  for (char mark : {'5', '6'}) {
    for (int i = 0; i < 11; ++i) {
      std::string t = std::string(1, mark) + line + "\n";
      CLog::instance().writeText(1, t.data(), t.size());
    }
    CLog::instance().flush();
  }
  // Round 5 moves 4, 3 and 2 into slots 1 to 3; round 6 moves them on, leaving 5, 4 and 3.
  EXPECT_EQ('3', readFile(base + "3.log")[0]); // 2 was pushed out of the third slot
  EXPECT_FALSE(exists(base + "4.log"));
}

TEST_F(CloudLog, DailyFilesSwitchAtMidnightAndOldOnesAreDeleted) {
  const std::string base = dir + "/log/sub/SDK_log_";
  // Made by hand because the old files must be there before configure, which does the first
  // clean-up.
  ASSERT_EQ(0, system(("mkdir -p '" + dir + "/log/sub'").c_str()));
  touch(base + "20260308.log"); // today - 2: deleted with keep 2
  touch(base + "20260307.log"); // today - 3: deleted
  touch(base + "20260205.log"); // today - 33 = keep + 31 days: stays
  touch(base + "20260309.log"); // yesterday: kept
  CLog::instance().configure(config(false));
  EXPECT_FALSE(exists(base + "20260308.log"));
  EXPECT_FALSE(exists(base + "20260307.log"));
  // The clean-up looks back a limited number of days, so a file this old is left alone.
  EXPECT_TRUE(exists(base + "20260205.log"));
  EXPECT_TRUE(exists(base + "20260309.log"));

  Kelm::logInfo("first day\n");
  CLog::instance().flush();
  // No new configure is needed: the next line and flush see the new date, switch files and clean
  // up again.
  g_now = noonOf(2026, 3, 11);
  Kelm::logInfo("second day\n");
  CLog::instance().flush();
  std::string first = readFile(base + "20260310.log");
  std::string second = readFile(base + "20260311.log");
  EXPECT_NE(std::string::npos, first.find("] 2026-03-10 12:00:00|info  first day\n")) << first;
  EXPECT_EQ(0u, first.find("[TID:"));
  EXPECT_NE(std::string::npos, second.find("second day"));
  // Keep 2 means today and yesterday.
  EXPECT_FALSE(exists(base + "20260309.log")); // now two days old
}

TEST_F(CloudLog, ThresholdFiltersPrintersAndPartialLinesContinue) {
  CLog::instance().configure(config(true));
  // A filtered line returns 0, a written one a positive number.
  EXPECT_EQ(0, Kelm::logDebug("hidden\n"));
  // Without a newline at its end, the next print continues this line and gets the date but neither
  // time nor level.
  EXPECT_GT(Kelm::logWarn("part one, "), 0);
  Kelm::logWarn("part two\n");
  Kelm::logError("err %d\n", 7);
  CLog::setLevel(6);
  Kelm::logDebug("shown\n");
  CLog::instance().flush();
  std::string text = readFile(dir + "/log/sub/SDK_log_current.log");
  EXPECT_EQ(std::string::npos, text.find("hidden"));
  EXPECT_NE(std::string::npos, text.find("12:00:00|warn  part one, "));
  EXPECT_NE(std::string::npos, text.find("] 2026-03-10 part two\n")) << "a continued line gets no time prefix";
  EXPECT_NE(std::string::npos, text.find("|error err 7\n"));
  EXPECT_NE(std::string::npos, text.find("|debug shown\n"));
}

TEST_F(CloudLog, UnconfiguredPrintersForwardAndRoutedConfigurationTakesInfraLines) {
  InfraCapture infra;
  Orvex::Infra::setLogLevel(4);
  // With no configuration the printers hand their lines to Infra, whose own level must let info
  // through.
  Kelm::logInfo("before configure\n");
  EXPECT_NE(std::string::npos, infra.text.find("before configure"));

  CLog::Config c = config(true);
  // Makes CLog take the lines printed through Infra's own loggers and write them to its file.
  c.viaInfra = true;
  CLog::instance().configure(c);
  Orvex::Infra::logWarn("through the hook\n");
  CLog::instance().flush();
  EXPECT_NE(std::string::npos, readFile(dir + "/log/sub/SDK_log_current.log").find("through the hook"));
}

TEST_F(CloudLog, SameConfigurationTwiceChangesNothing) {
  CLog::Config c = config(true);
  CLog::instance().configure(c);
  Kelm::logInfo("cached line\n");
  // A repeated configure must neither flush nor reopen: the cached line is still only in memory.
  CLog::instance().configure(c);
  EXPECT_EQ("", readFile(dir + "/log/sub/SDK_log_current.log"));
  CLog::instance().flush();
  EXPECT_NE(std::string::npos, readFile(dir + "/log/sub/SDK_log_current.log").find("cached line"));
}

TEST(CloudLogDeathTest, FailedCheckLogsAndAborts) {
  // The empty pattern matches any output, so the check is that the process dies.
  EXPECT_DEATH(KELM_ASSERT(1 + 1 == 3), "");
}
