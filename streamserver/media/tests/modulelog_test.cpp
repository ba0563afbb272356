// The module log: level filter, the exact line, length limit and the daily files.
#include "LogCapture.h"
#include "StreamSvr/ModuleLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using Orvex::Infra::CTime;
using Orvex::StreamSvr::CModuleLog;
using StreamSvrTest::LogCapture;

namespace {

// Tests move time by assigning this value; fakeClock hands it to the log, and SetUp puts it back
// so a test that ends on another day does not affect the next.
CTime g_now(2024, 3, 9, 10, 20, 30);
CTime fakeClock() { return g_now; }

class ModuleLog : public ::testing::Test {
protected:
  void SetUp() override {
    log = CModuleLog::instance();
    g_now = CTime(2024, 3, 9, 10, 20, 30);
    log->setWallClock(&fakeClock);
    log->setLevel(CModuleLog::levelInfo);
  }
  // The log object comes from instance() and is not rebuilt between tests, so what a test sets on
  // it has to be undone here or later tests would inherit its levels, path and size limit.
  void TearDown() override {
    log->setWallClock(nullptr);
    log->setLevel(CModuleLog::levelInfo);
    log->clearModuleLevels();
    log->setFilePath(nullptr);
    log->setMaxFileSize(0);
  }
  CModuleLog* log = nullptr;
};

// Binary mode keeps line ends as they were written. A missing file yields an empty string, so the
// comparison in the test fails instead of the read.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

} // namespace

TEST_F(ModuleLog, LevelsPassByGlobalThresholdAndModuleTable) {
  LogCapture cap;
  log->setLevel(CModuleLog::levelInfo);
  // A module's own level replaces the global one in both directions: Quiet at 6 drops a level 5
  // line that the global level lets through, while Chatty at 2 passes a level 2 line that it would
  // drop. The lookup is case-sensitive, so "quiet" falls back to the global level.
  log->setModuleLevel("Quiet", 6);
  log->setModuleLevel("Chatty", 2);
  struct Case {
    const char* module;
    int level;
    bool passes;
  } cases[] = {
      {"StreamSvr", 2, false}, {"StreamSvr", 3, false}, {"StreamSvr", 0, true}, {"StreamSvr", 4, true},
      {"StreamSvr", 6, true},  {nullptr, 3, false},     {nullptr, 5, true},     {"Quiet", 5, false},
      {"Quiet", 0, false},     {"Quiet", 6, true},      {"Chatty", 2, true},    {"quiet", 5, true},
  };
  for (const Case& c : cases) {
    cap.clear();
    log->print("unit.cpp", 1, c.module, c.level, "x\n");
    EXPECT_EQ(c.passes ? 1u : 0u, cap.lines().size()) << (c.module ? c.module : "(null)") << " level " << c.level;
  }
}

TEST_F(ModuleLog, LineLayout) {
  LogCapture cap;
  log->setLevel(CModuleLog::levelInfo);
  // A made-up address that is printed and not dereferenced, which makes the expected text
  // constant.
  const void* object = reinterpret_cast<const void*>(0x1234);
  log->print("/home/build/src/MediaFrame.cpp", 42, "StreamSvr", 6, "frame %d lost\n", 7);
  log->print("a/b.cpp", 9, nullptr, 5, "no module\n");
  // The "[0x1234], tid:77, " part needs both an object and a nonzero thread id; the two calls
  // after this one take away one each and lose the whole part.
  log->printWithObject(object, 77, "x/Session.cpp", 3, "StreamSvr", 4, "hello\n");
  log->printWithObject(object, 0, "x/Session.cpp", 3, "StreamSvr", 4, "no tid\n");
  log->printWithObject(nullptr, 77, "x/Session.cpp", 3, "StreamSvr", 4, "no object\n");
  // The file name starts after the last separator of either kind, and an empty module prints the
  // same empty brackets as a null one.
  log->print("src/dir\\Unit.cpp", 5, "", 0, "circuit\n");
  log->print("file.cpp", 1, "M", 7, "unused level\n");
  ASSERT_EQ(7u, cap.lines().size());
  EXPECT_EQ("|10:20:30|[StreamSvr][MediaFrame.cpp:42]|ERR frame 7 lost\n", cap.lines()[0]);
  EXPECT_EQ("|10:20:30|[][b.cpp:9]|WARN no module\n", cap.lines()[1]);
  EXPECT_EQ("|10:20:30|[StreamSvr][Session.cpp:3]|INFO [0x1234], tid:77, hello\n", cap.lines()[2]);
  EXPECT_EQ("|10:20:30|[StreamSvr][Session.cpp:3]|INFO no tid\n", cap.lines()[3]);
  EXPECT_EQ("|10:20:30|[StreamSvr][Session.cpp:3]|INFO no object\n", cap.lines()[4]);
  EXPECT_EQ("|10:20:30|[][Unit.cpp:5]|CIRCUIT circuit\n", cap.lines()[5]);
  EXPECT_EQ("|10:20:30|[M][file.cpp:1]|[] unused level\n", cap.lines()[6]);
}

TEST_F(ModuleLog, LongMessageIsCutAt4093Characters) {
  LogCapture cap;
  const std::string big(5000, 'x');
  // The limit covers the whole line, prefix included. The end is what gets lost: the last ten of
  // the 4093 characters are still x, with no newline behind them.
  log->print("f.cpp", 1, "StreamSvr", 6, "%s", big.c_str());
  ASSERT_EQ(1u, cap.lines().size());
  EXPECT_EQ(4093u, cap.lines()[0].size());
  EXPECT_EQ(std::string(10, 'x'), cap.lines()[0].substr(4083));
}

TEST_F(ModuleLog, NothingIsWrittenWhenEveryOutputIsOff) {
  LogCapture cap;
  // TearDown does not restore this switch, so the test turns it back on itself.
  log->setDebuggerOutput(false);
  log->print("f.cpp", 1, "StreamSvr", 6, "gone\n");
  log->setDebuggerOutput(true);
  EXPECT_TRUE(cap.lines().empty());
}

class ModuleLogFiles : public ModuleLog {
protected:
  void SetUp() override {
    ModuleLog::SetUp();
    char tmpl[] = "/tmp/modlogXXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir = tmpl;
    prefix = dir + "/ferrin";
    log->setConsoleOutput(false);
    log->setFilePath(prefix.c_str());
  }
  // The base class clears the file path first, so the log no longer points into the directory when
  // it is removed.
  void TearDown() override {
    ModuleLog::TearDown();
    log->setConsoleOutput(true);
    std::system(("rm -rf " + dir).c_str());
  }
  // The zero is part of the literal, so this works for days 1 to 9; the tests spell out the name
  // for the 10th.
  std::string day(int d) const { return prefix + "-2024-03-0" + std::to_string(d) + ".log"; }
  std::string dir, prefix;
};

TEST_F(ModuleLogFiles, EachDayGetsItsOwnFile) {
  log->print("f.cpp", 1, "StreamSvr", 4, "first day\n");
  g_now = CTime(2024, 3, 10, 0, 0, 1);
  log->print("f.cpp", 2, "StreamSvr", 4, "second day\n");
  EXPECT_EQ("|10:20:30|[StreamSvr][f.cpp:1]|INFO first day\n", readFile(day(9)));
  EXPECT_EQ("|00:00:01|[StreamSvr][f.cpp:2]|INFO second day\n", readFile(prefix + "-2024-03-10.log"));
}

TEST_F(ModuleLogFiles, SizeLimitKeepsOnlyTodaysFileAndRestartsAGrownOne) {
  log->setMaxFileSize(100);
  // The prefix takes 36 bytes, so with 80 letters and the newline the file holds 117 bytes,
  // already past 100. The line is still written whole; the limit acts on the next one.
  log->print("f.cpp", 1, "StreamSvr", 4, "%s\n", std::string(80, 'a').c_str());
  ASSERT_TRUE(exists(day(9)));
  // Past the limit: the next line starts the file afresh.
  log->print("f.cpp", 2, "StreamSvr", 4, "after restart\n");
  EXPECT_EQ("|10:20:30|[StreamSvr][f.cpp:2]|INFO after restart\n", readFile(day(9)));
  // Only the day changes, so the time in the line stays 10:20:30. With a size limit set, the new
  // day also removes the file of the 9th.
  g_now.day = 10;
  log->print("f.cpp", 3, "StreamSvr", 4, "new day\n");
  EXPECT_FALSE(exists(day(9)));
  EXPECT_EQ("|10:20:30|[StreamSvr][f.cpp:3]|INFO new day\n", readFile(prefix + "-2024-03-10.log"));
}

TEST_F(ModuleLogFiles, LinesAppendToAnExistingFile) {
  {
    // The inner scope closes the stream, so its text is on disk before the log opens the same
    // file.
    std::ofstream out(day(9));
    out << "earlier\n";
  }
  log->print("f.cpp", 1, "StreamSvr", 4, "later\n");
  EXPECT_EQ("earlier\n|10:20:30|[StreamSvr][f.cpp:1]|INFO later\n", readFile(day(9)));
}

TEST_F(ModuleLogFiles, LinesFromManyThreadsStayWhole) {
  const int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        // The thread id is t + 1 because a zero id would drop the object prefix for the first
        // thread.
        log->printWithObject(this, t + 1, "f.cpp", i, "StreamSvr", 4, "thread %d line %d %s\n", t, i,
                             std::string(100, static_cast<char>('a' + t)).c_str());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::istringstream in(readFile(day(9)));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    const size_t at = line.find("thread ");
    ASSERT_NE(std::string::npos, at) << line;
    // The digit follows the seven characters of "thread "; one digit is enough for four threads.
    // It tells which letter must fill the last 100 characters, so a line mixed from two threads
    // shows up here.
    const int t = line[at + 7] - '0';
    EXPECT_EQ(std::string(100, static_cast<char>('a' + t)), line.substr(line.size() - 100)) << line;
  }
  // The checks above find mixed lines; this total of 1200 finds lost or split ones.
  EXPECT_EQ(kThreads * kLines, count);
}
