/*
 * Drives the logger through its printers and its filter command and compares the exact text that
 * reaches the hook, the observers, standard output, the log file and a terminal. The fixture puts
 * the program-wide log settings into a known state before a test and hooks a collecting sink in
 * place of standard output. Most checks then print a line and look at the pieces the sink
 * received. One test depends on running before any module filter was set, so the order of the
 * tests matters.
 */
#include "Infra/Log.h"

#include <gtest/gtest.h>

#include "ProgramTempDir.h"

#include <dlfcn.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Orvex::Infra;

// Counts the clock readings of this program (the library is linked in, so its calls land here).
static std::atomic<long> g_clockReads{0};
extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  typedef int (*Real)(clockid_t, struct timespec*);
  // RTLD_NEXT finds the definition after this one, the C library's own; an ordinary lookup by name
  // could return this function and recurse. The static keeps the lookup to the first call.
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
  ++g_clockReads;
  return real(id, ts);
}

namespace {

// Collects what the outputs receive, piece by piece.
struct Sink {
  // Guards the pieces, since a printer on another thread may deliver while a test reads.
  std::mutex lock;
  std::vector<std::string> pieces;
  void take(const char* text) {
    std::lock_guard<std::mutex> g(lock);
    pieces.emplace_back(text);
  }
  std::string all() {
    std::lock_guard<std::mutex> g(lock);
    std::string s;
    for (const std::string& p : pieces) {
      s += p;
    }
    return s;
  }
};

// The arguments are taken by value so that argv can point at writable copies that live until the
// command returns. There is no program name in front: the option itself is the first argument. An
// empty value still gives a valid pointer to its terminator.
void filter(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(&a[0]);
  }
  logFilterCommand(static_cast<int>(argv.size()), argv.data());
}

// The log shows the kernel's thread number, so it is fetched by system call and not from the
// thread library.
std::string tid() { return std::to_string(static_cast<int>(syscall(SYS_gettid))); }

// The line without its "%02d:%02d:%02d|" time of day; "<no time>" when it does not start with one.
std::string withoutTime(const std::string& line) {
  auto digit = [&](size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  // The length test comes first because the comparisons with ':' and '|' index the line directly.
  if (line.size() < 9 || !digit(0) || !digit(1) || line[2] != ':' || !digit(3) || !digit(4) || line[5] != ':' ||
      !digit(6) || !digit(7) || line[8] != '|') {
    return "<no time>";
  }
  const int h = (line[0] - '0') * 10 + line[1] - '0', m = (line[3] - '0') * 10 + line[4] - '0',
            sec = (line[6] - '0') * 10 + line[7] - '0';
  // A second of 60 is let through for leap seconds.
  if (h > 23 || m > 59 || sec > 60) {
    return "<no time>";
  }
  return line.substr(9);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Log : public ::testing::Test {
protected:
  // Settings outlive a test, so each one is set again here. The path is cleared before the file is
  // closed, otherwise the next line would open the earlier test's file again.
  void SetUp() override {
    setLogLevel(3);
    setPrintOptions(PrintOptions());
    filter({"-logtime", "on"});
    filter({"-logthread", "on"});
    filter({"-logversion", "off"});
    filter({"-logfunction", "off"});
    filter({"-logpath", ""});
    filter({"-logsize", "0"});
    closeLogFile();
    setPrintHook(PrintProc(&Sink::take, &sink));
  }
  void TearDown() override {
    // The hook points at the sink inside this fixture and must be gone before the fixture is
    // destroyed.
    setPrintHook(PrintProc());
    setLogLevel(3);
    filter({"-logpath", ""});
    closeLogFile();
  }
  // Leaves only the message text in a line. The thread number is not a print option and has to be
  // switched off through the filter command.
  void quiet() {
    PrintOptions o;
    o.hideTime = true;
    o.hideModule = true;
    o.hideLevelWord = true;
    o.noColour = true;
    setPrintOptions(o);
    filter({"-logthread", "off"});
  }
  std::string tempDir() {
    static testkit::ProgramTempDir dir("logtest");
    return dir.fresh("t");
  }
  Sink sink;
};

} // namespace

// Runs first: the module filter cannot be switched back off once a "-logmodule" was given.
TEST_F(Log, ModulePrintIsSilentBeforeAnyModuleSetting) {
  // At level 6 no message here is dropped for its level, so the silence can only come from the
  // module filter.
  setLogLevel(6);
  EXPECT_EQ(0, logModulePrint(3, "A", "a.cpp", "f", 1, "1", "x\n"));
  EXPECT_TRUE(sink.pieces.empty());
}

TEST_F(Log, DefaultLevelDropsInfoAndPrintsWarnWithTheFullPrefix) {
  EXPECT_EQ(0, logInfo("not shown\n"));
  EXPECT_TRUE(sink.pieces.empty());

  // At level 3 a warning just passes while info, level 4, is dropped. The return value counts the
  // whole line, prefix included.
  const int n = logWarn("disk %d full\n", 2);
  ASSERT_EQ(1u, sink.pieces.size());
  const std::string& line = sink.pieces[0];
  EXPECT_EQ("[] warn  tid:" + tid() + " disk 2 full\n", withoutTime(line));
  EXPECT_EQ(static_cast<int>(line.size()), n);
}

TEST_F(Log, EachPrinterCarriesItsWordAndLevel) {
  typedef int (*Printer)(const char*, ...);
  struct Case {
    Printer print;
    int level;
    const char* word;
  } cases[] = {{logFatal, 1, "fatal "}, {logError, 2, "error "}, {logWarn, 3, "warn  "},
               {logInfo, 4, "info  "},  {logTrace, 5, "trace "}, {logDebug, 6, "debug "}};
  PrintOptions o;
  o.hideTime = true;
  setPrintOptions(o);
  filter({"-logthread", "off"});
  for (const Case& c : cases) {
    // One level below its own a printer is silent and returns 0; at its own level it prints. The
    // words are padded to six characters, so messages line up.
    setLogLevel(c.level - 1);
    EXPECT_EQ(0, c.print("dropped\n"));
    setLogLevel(c.level);
    sink.pieces.clear();
    c.print("m\n");
    ASSERT_EQ(1u, sink.pieces.size());
    EXPECT_EQ(std::string("[] ") + c.word + "m\n", sink.pieces[0]);
  }
}

TEST_F(Log, LogPrintTakesWordsFromTheLevelTable) {
  PrintOptions o;
  o.hideTime = true;
  setPrintOptions(o);
  filter({"-logthread", "off"});
  setLogLevel(6);
  const char* words[] = {"", "fatal ", "error ", "warn ", "info ", "trace ", "debug "};
  for (int level = 1; level <= 6; ++level) {
    sink.pieces.clear();
    // The expected count is prefix, word and the two characters of the message: 6 + 6 + 2 = 14 for
    // fatal, 6 + 5 + 2 = 13 for warn, whose table word has a single blank.
    EXPECT_EQ(static_cast<int>(std::string("[Mod] ").size() + strlen(words[level]) + 2), logPrint(level, "Mod", "m\n"));
    ASSERT_EQ(1u, sink.pieces.size());
    EXPECT_EQ(std::string("[Mod] ") + words[level] + "m\n", sink.pieces[0]);
  }
  sink.pieces.clear();
  // Level 0 would pass the level test, so it is refused for lying outside 1 to 6, like 7.
  EXPECT_EQ(0, logPrint(0, "Mod", "m\n"));
  EXPECT_EQ(0, logPrint(7, "Mod", "m\n"));
  EXPECT_TRUE(sink.pieces.empty());

  // The same message through the fixed printer has two blanks.
  logInfo("m\n");
  EXPECT_EQ("[] info  m\n", sink.pieces.at(0));
}

TEST_F(Log, TextWithoutLineFeedIsContinuedWithoutPrefix) {
  // Without a line feed the line stays open, and the next message joins it whichever printer sends
  // it. The second text therefore loses its own "warn" word too.
  logError("first ");
  logWarn("second\n");
  ASSERT_EQ(2u, sink.pieces.size());
  EXPECT_EQ("[] error tid:" + tid() + " first ", withoutTime(sink.pieces[0]));
  EXPECT_EQ("second\n", sink.pieces[1]);
  logError("third\n");
  EXPECT_NE(std::string::npos, sink.pieces[2].find("error tid:"));
}

TEST_F(Log, VersionAndFunctionSwitchesAddEmptyPartsToFixedPrinters) {
  PrintOptions o;
  o.hideTime = true;
  setPrintOptions(o);
  filter({"-logthread", "off"});
  // The fixed printers have no version or function name to show, so the switches add just the
  // empty "[ver:] " and one more blank after the level word.
  filter({"-logversion", "on"});
  logWarn("a\n");
  filter({"-logfunction", "on"});
  logWarn("b\n");
  filter({"-logversion", "off"});
  logPrint(2, "M", "c\n");
  ASSERT_EQ(3u, sink.pieces.size());
  EXPECT_EQ("[] [ver:] warn  a\n", sink.pieces[0]);
  EXPECT_EQ("[] [ver:] warn   b\n", sink.pieces[1]);
  EXPECT_EQ("[M] error  c\n", sink.pieces[2]);
}

TEST_F(Log, ModuleFilterAndSourcePosition) {
  setLogLevel(6);
  PrintOptions o;
  o.hideTime = true;
  setPrintOptions(o);
  filter({"-logthread", "off"});
  // The first module setting activates the filter. From then on a module that was not named, such
  // as B, prints, while A stays silent until it is switched on again.
  filter({"-logmodule", "A", "off"});
  filter({"-logmodule", "C"}); // too few arguments: nothing happens

  EXPECT_EQ(0, logModulePrint(3, "A", "x.cpp", "f", 1, "7", "dropped\n"));
  EXPECT_EQ(0, logModulePrint(3, nullptr, "x.cpp", "f", 1, "7", "dropped\n"));
  EXPECT_EQ(0, logModulePrint(7, "B", "x.cpp", "f", 1, "7", "dropped\n"));
  EXPECT_TRUE(sink.pieces.empty());

  // The directory is cut off at backslashes as well as slashes. The function name appears only
  // once its switch is on, so this line has just the file name and number.
  logModulePrint(4, "B", "C:\\src\\net\\Socket.cpp", "Socket::open", 42, "123", "opened\n");
  filter({"-logfunction", "on"});
  filter({"-logversion", "on"});
  logModulePrint(2, "B", "C:\\src\\net\\Socket.cpp", "Socket::open", 42, "123", "failed\n");
  // Line number 0 leaves out the file name as well as the number, and a null version prints as an
  // empty one.
  logModulePrint(2, "B", "Socket.cpp", "Socket::open", 0, nullptr, "no line\n");
  filter({"-logmodule", "A", "on"});
  logModulePrint(6, "A", "/home/src/a.cpp", "f", 7, "", "back\n");
  ASSERT_EQ(4u, sink.pieces.size());
  EXPECT_EQ("[B] info Socket.cpp 42 opened\n", sink.pieces[0]);
  EXPECT_EQ("[B] [ver:123] error Socket.cpp Socket::open 42 failed\n", sink.pieces[1]);
  EXPECT_EQ("[B] [ver:] error Socket::open no line\n", sink.pieces[2]);
  EXPECT_EQ("[A] [ver:] debug a.cpp f 7 back\n", sink.pieces[3]);

  // Level 0 lines pass even at level 0, with the empty word.
  setLogLevel(0);
  // Unlike logPrint, the module printer accepts level 0, and 0 still passes when the limit is 0.
  sink.pieces.clear();
  logModulePrint(0, "B", "b.cpp", "g", 3, "1", "zero\n");
  ASSERT_EQ(1u, sink.pieces.size());
  EXPECT_EQ("[B] [ver:1] b.cpp g 3 zero\n", sink.pieces[0]);
}

TEST_F(Log, TimeSwitchOffHidesTimeForEveryPrinterOnceAModuleLineIsPrinted) {
  filter({"-logmodule", "T", "on"});
  // The switch alone does not touch the print options. Printing a module line carries it over to
  // hideTime, so the first warning keeps its time and the last one has none.
  filter({"-logtime", "off"});
  logWarn("with time\n");
  logModulePrint(3, "T", "t.cpp", "f", 1, "", "module\n");
  logWarn("without time\n");
  ASSERT_EQ(3u, sink.pieces.size());
  EXPECT_EQ("[] warn  tid:" + tid() + " with time\n", withoutTime(sink.pieces[0]));
  EXPECT_EQ("[T] warn t.cpp 1 tid:" + tid() + " module\n", sink.pieces[1]);
  EXPECT_EQ("[] warn  tid:" + tid() + " without time\n", sink.pieces[2]);
  EXPECT_TRUE(getPrintOptions().hideTime);
}

TEST_F(Log, HookTakesLinesInPlaceOfStandardOutputAndObserversGetThemToo) {
  quiet();
  Sink first, second;
  EXPECT_TRUE(attachPrint(PrintProc(&Sink::take, &first)));
  EXPECT_TRUE(attachPrint(PrintProc(&Sink::take, &second)));
  // Refused because an equal delegate, same function and same object, is already attached; the
  // second sink differs by its object.
  EXPECT_FALSE(attachPrint(PrintProc(&Sink::take, &first)));

  testing::internal::CaptureStdout();
  logWarn("to hook\n");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  // An empty hook gives the lines back to standard output. The observers get them in both cases.
  setPrintHook(PrintProc());
  testing::internal::CaptureStdout();
  logWarn("to console\n");
  EXPECT_EQ("to console\n", testing::internal::GetCapturedStdout());

  // A freshly built delegate is enough to detach, since entries are found by equality.
  EXPECT_TRUE(detachPrint(PrintProc(&Sink::take, &first)));
  EXPECT_FALSE(detachPrint(PrintProc(&Sink::take, &first)));
  testing::internal::CaptureStdout();
  logWarn("last\n");
  // Called only to end the capture; the text is checked through the observers.
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(detachPrint(PrintProc(&Sink::take, &second)));

  EXPECT_EQ("to hook\n", sink.all());
  EXPECT_EQ("to hook\nto console\n", first.all());
  EXPECT_EQ("to hook\nto console\nlast\n", second.all());
}

TEST_F(Log, OverlongLineIsCutAndCountsAsComplete) {
  quiet();
  const std::string big(9000, 'x');
  // The 9000 characters are cut to 8191. The text has no line feed, which would otherwise leave
  // the line open for the next message.
  EXPECT_EQ(8191, logWarn("%s", big.c_str()));
  EXPECT_EQ(std::string(8191, 'x'), sink.pieces.at(0));
  PrintOptions o;
  o.hideTime = true;
  // The prefix is turned back on so that the next message shows whether it starts a new line.
  setPrintOptions(o);
  logWarn("next\n");
  EXPECT_EQ("[] warn  next\n", sink.pieces.at(1)); // a fresh line with its prefix
}

TEST_F(Log, HexDumpRowsAndTheBlankLineAfterEvery512Bytes) {
  quiet();
  setLogLevel(5);
  dumpHex(nullptr, 0);
  unsigned char none[1] = {0};
  dumpHex(none, 0);
  EXPECT_TRUE(sink.pieces.empty());

  unsigned char data[20];
  for (int i = 0; i < 20; ++i) {
    // The first four bytes sit on the edges of the range shown as text: 32 and 122 appear as
    // themselves, 31 and 123 as dots. The rest run from 'E' at index 4.
    data[i] = static_cast<unsigned char>(i == 0 ? 31 : i == 1 ? 32 : i == 2 ? 122 : i == 3 ? 123 : 'A' + i);
  }
  dumpHex(data, 20);
  // Rows start with the real memory address, so the expected text has to be built from the
  // buffer's own.
  char addr0[32], addr16[32];
  std::snprintf(addr0, sizeof addr0, "%p: ", static_cast<void*>(data));
  std::snprintf(addr16, sizeof addr16, "%p: ", static_cast<void*>(data + 16));
  const std::string expected = std::string(addr0) +
                               "1f 20 7a 7b 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   . z.EFGHIJKLMNOP\n"
                               "\n" +
                               addr16 + "51 52 53 54   QRST\n";
  EXPECT_EQ(expected, sink.all());

  // 513 bytes: rows at 0 and 512 are followed by a blank line, the others are not.
  sink.pieces.clear();
  std::vector<unsigned char> big(513, 'a');
  dumpHex(big.data(), 513);
  const std::string all = sink.all();
  // 513 bytes make 32 full rows and one row with a single byte, 33 line feeds, plus the two blank
  // lines.
  EXPECT_EQ(33 + 2, std::count(all.begin(), all.end(), '\n'));
  // The dump is printed at level 5, so lowering the limit by one silences it.
  setLogLevel(4);
  sink.pieces.clear();
  dumpHex(data, 20);
  EXPECT_TRUE(sink.pieces.empty());
}

TEST_F(Log, FilterCommandUsageAndSettings) {
  const std::string usage =
      "logfilter command usage:\n"
      "logfilter -loglevel [levelnum](0-no printlevel, 1-fatal, 2-error, 3-warn, 4-info, 5-trace, 6-debug): set log "
      "level\n"
      "logfilter -logmodule [modulename] [on/off] #turn module's log on/off\n"
      "logfilter -logtime [on/off] #turn log's time on/off\n"
      "logfilter -logthread [on/off] #turn log's thread on/off\n"
      "logfilter -logversion [on/off] #turn module svn version on/off\n"
      "logfilter -logpath [logpath/] #logger module's log to logpath or cancel logger(by set path to )\n"
      "logfiter -logsize [logsize] #log file max size limited to logsize Kbytes\n";
  testing::internal::CaptureStdout();
  filter({});
  filter({"-h"});
  filter({"-unknown", "1"});
  // The empty call and "-h" each print the usage; the unknown option prints nothing.
  EXPECT_EQ(usage + usage, testing::internal::GetCapturedStdout());

  // Leading digits count and the rest is ignored, so "2abc" gives 2; text that does not begin with
  // a digit gives 0, even " 4". The order matters: the case without a value expects the 9 left by
  // the one before it.
  struct Case {
    std::vector<std::string> args;
    int level;
  } cases[] = {{{"-loglevel", "5"}, 5},  {{"-loglevel", "2abc"}, 2}, {{"-loglevel", "abc"}, 0},
               {{"-loglevel", "9"}, 9},  {{"-loglevel"}, 9},          // missing value: ignored
               {{"-loglevel", "-1"}, 0}, {{"-loglevel", " 4"}, 0}};
  for (const Case& c : cases) {
    filter(c.args);
    EXPECT_EQ(c.level, getLogLevel()) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "(none)");
  }
  // Every other setting without its value is ignored too.
  for (const char* s : {"-logtime", "-logthread", "-logversion", "-logfunction", "-logpath", "-logsize"}) {
    filter({s});
  }
  setLogLevel(3);
  logWarn("still fine\n");
  // The thread number is still shown, so "-logthread" without a value did not switch it off.
  EXPECT_NE(std::string::npos, sink.all().find("tid:"));
}

TEST_F(Log, FileIsEmptiedOnceItReachedTheMaximum) {
  quiet();
  const std::string dir = tempDir();
  const std::string path = dir + "/app.log";
  filter({"-logpath", path});
  filter({"-logsize", "1"}); // 1024 bytes
  const std::string line = std::string(99, 'a') + "\n";
  // The size is tested before writing. After ten lines the file has 1000 bytes, below 1024, so the
  // eleventh is added; the next message finds 1100 and empties the file first.
  for (int i = 0; i < 11; ++i) { // 1100 bytes: the 11th line still goes to the full file
    logWarn("%s", line.c_str());
  }
  EXPECT_EQ(1100u, readFile(path).size());
  logWarn("fresh\n");
  EXPECT_EQ("fresh\n", readFile(path));
  logWarn("more\n");
  EXPECT_EQ("fresh\nmore\n", readFile(path));

  // 0 and negative sizes mean no limit.
  for (const char* size : {"0", "-3"}) {
    filter({"-logsize", size});
    for (int i = 0; i < 15; ++i) {
      logWarn("%s", line.c_str());
    }
  }
  // The 11 bytes are "fresh" and "more" with their line feeds; two rounds of 15 lines of 100 bytes
  // add 3000.
  EXPECT_EQ(11u + 3000u, readFile(path).size());

  // A new path takes effect when the file is next opened.
  const std::string other = dir + "/other.log";
  filter({"-logpath", other});
  logWarn("old path\n");
  closeLogFile();
  logWarn("new path\n");
  EXPECT_EQ("new path\n", readFile(other));
  // In contrast to a new path, an empty one stops the writing at once, without closing the file
  // first.
  filter({"-logpath", ""});
  logWarn("no file\n");
  EXPECT_EQ("new path\n", readFile(other));
}

TEST_F(Log, FileThatCannotBeOpenedIsRetriedOnEveryLine) {
  quiet();
  const std::string dir = tempDir() + "/missing";
  filter({"-logpath", dir + "/app.log"});
  testing::internal::CaptureStderr();
  // A failed open costs the file this line but not the hook, which still receives it.
  logWarn("lost for the file\n");
  EXPECT_EQ("fopen: No such file or directory\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ("lost for the file\n", sink.all());
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  // Nothing is reset after the directory appears; the next line simply tries the open again.
  logWarn("kept\n");
  EXPECT_EQ("kept\n", readFile(dir + "/app.log"));
}

TEST_F(Log, ShortFormCarriesTimeAndWordOnly) {
  // The module brackets and the thread number disappear along with this form, although
  // "-logthread" is still on.
  useShortLogForm();
  logError("short\n");
  EXPECT_EQ("error short\n", withoutTime(sink.pieces.at(0)));
  setPrintOptions(PrintOptions());
}

TEST_F(Log, DroppedMessageReadsNoClockAndPrintedOneDoes) {
  // Compared as a difference, because the test framework and earlier tests read the clock as well.
  const long before = g_clockReads.load();
  for (int i = 0; i < 100; ++i) {
    logInfo("dropped %d\n", i);
    logDebug("dropped\n");
    logPrint(5, "M", "dropped\n");
    logModulePrint(6, "M", "f.cpp", "f", 1, "", "dropped\n");
  }
  EXPECT_EQ(before, g_clockReads.load());
  EXPECT_TRUE(sink.pieces.empty());
  logWarn("printed\n");
  EXPECT_LT(before, g_clockReads.load());
}

// Level colours as ANSI codes on a terminal, restored at the end of the line.
TEST_F(Log, ColourOnATerminalFollowsTheLevel) {
  // A hook would take the lines away from standard output, where the colours are written.
  setPrintHook(PrintProc());
  int master = -1;
  // The child gets a new terminal as its standard output, and the parent reads from the other end
  // what the child printed.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    PrintOptions o;
    o.hideTime = true;
    setPrintOptions(o);
    filter({"-logthread", "off"});
    setLogLevel(6);
    logFatal("f\n");
    logError("e\n");
    // The missing line feed keeps the warning's colour and line open for the info text that
    // follows.
    logWarn("w ");
    logInfo("i\n"); // continues the warn line: no colour change
    logDebug("d\n");
    // _exit does not flush C streams, so the output must be pushed out first. A normal exit would
    // run the test program's cleanup a second time in the child.
    std::fflush(stdout);
    _exit(0);
  }
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    // Once the child is gone, Linux reports an error on the master side and not an end of file, so
    // both end the loop.
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  // The terminal turns line feeds into CR LF.
  EXPECT_EQ("\033[35m[] fatal f\r\n\033[0m\033[31m[] error e\r\n\033[0m\033[33m[] warn  w i\r\n\033[0m"
            "\033[36m[] debug d\r\n\033[0m",
            out);
}

TEST_F(Log, ColourCodesReachOnlyATerminal) {
  // Without a terminal on standard output nothing but the line is written.
  setPrintHook(PrintProc());
  // The capture redirects standard output to a file, which is what makes it not a terminal.
  testing::internal::CaptureStdout();
  PrintOptions o;
  o.hideTime = true;
  setPrintOptions(o);
  filter({"-logthread", "off"});
  logError("plain\n");
  EXPECT_EQ("[] error plain\n", testing::internal::GetCapturedStdout());
}

namespace {
std::atomic<long> hookedLines{0};
// A plain function, so that the hook changes between both sorts of delegate in the test below.
void countLine(const char*) { ++hookedLines; }

struct Observer {
  std::atomic<long> lines{0};
  long padding[8] = {};
  void take(const char* text) {
    if (text[0]) {
      ++lines;
      padding[0] += 1; // touches the object: a use after delete would show under the sanitizers
    }
  }
};
} // namespace

TEST_F(Log, PrintingFromManyThreadsWhileOutputsComeAndGo) {
  quiet();
  const std::string path = tempDir() + "/threads.log";
  filter({"-logpath", path});
  // A small limit of 64 Kbytes gets the file emptied while the threads are printing.
  filter({"-logsize", "64"});
  // Declared before the threads start and kept until they are joined, because the hook may point
  // at it in between.
  Observer steady;
  setPrintHook(PrintProc(&countLine));
  std::atomic<bool> stop{false};
  std::vector<std::thread> printers;
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value, since the loop changes it while the thread runs.
    printers.emplace_back([&, t] {
      int i = 0;
      while (!stop) {
        logWarn("thread %d line %d\n", t, i++);
        // A line in two parts makes the threads compete for the open line as well as for whole
        // ones.
        logError("part ");
        logError("rest\n");
      }
    });
  }
  std::thread changer([&] {
    for (int round = 0; round < 300; ++round) {
      std::unique_ptr<Observer> o(new Observer);
      const PrintProc proc(&Observer::take, o.get());
      ASSERT_TRUE(attachPrint(proc));
      std::this_thread::yield();
      // detachPrint has to wait for calls still running in the printer threads, because the
      // observer is deleted right after it.
      ASSERT_TRUE(detachPrint(proc));
      o.reset(); // gone once detachPrint returned
      if (round % 10 == 0) {
        closeLogFile();
        // Only every tenth round gets here: rounds 0, 20 and 40 set the plain function, 10 and 30
        // the member of the steady observer.
        setPrintHook(round % 20 == 0 ? PrintProc(&countLine) : PrintProc(&Observer::take, &steady));
      }
    }
  });
  // The changer is joined before the stop flag is set, so the printers stay busy through every
  // change.
  changer.join();
  stop = true;
  for (std::thread& t : printers) {
    t.join();
  }
  // Takes the hook off the steady observer before that local object ends.
  setPrintHook(PrintProc(&Sink::take, &sink));
  closeLogFile();
  // Whole lines only ever went to the file.
  const std::string content = readFile(path);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ('\n', content.back());
}
