// The LogOne logger: nothing without a logger, levels, file and console lines, rolling
// backups, the folder fallbacks.
#include "logone/LogOne.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Starts the logger in a fresh temporary folder for each test and checks what reaches the log file
// and standard output. Init fills the configuration, the trace helpers go through the exported
// entries that take a va_list, and ReadFile fetches the result. The logger, its levels and its
// base folder are shared by the whole process, so TearDown stops it and clears the folder before
// the next test. A log file that does not exist reads as empty text, so a check that something is
// absent proves little without one that finds something.
std::string ReadFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LogOneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp puts the chosen name in place of the X's.
        char pattern[] = "/tmp/logone-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        LogOneSetBaseDir(dir.string());
    }
    void TearDown() override
    {
        // The logger is stopped before its folder is removed, so it no longer works on files in
        // there.
        LogOneUninit();
        LogOneSetBaseDir(std::string());
        fs::remove_all(dir);
    }

    // Strategy 1 writes the file and 2 the console without a file; the wide trace test sets 3 to
    // get both.
    int Init(const std::string &path, int strategy = 1, int maxKB = 0, int count = 0)
    {
        LogOneConfig c{};
        // A path longer than the field is cut, still with its terminator.
        std::snprintf(c.path, sizeof c.path, "%s", path.c_str());
        c.maxSizeKB = maxKB;
        c.fileCount = count;
        c.printStrategy = strategy;
        return LogOneInit(&c);
    }

    // Through the exported entry, as the socket toolkit reports.
    static void TraceAll(E_LOG_LEVEL level, int code, const char *format, ...)
    {
        va_list args;
        va_start(args, format);
        // A full source path goes in, while the expected lines show only TPObject.cpp: the logger
        // drops the folders.
        LogOneTraceOutAll(level, code, "/src/nettool/TPObject.cpp", 120, format, args);
        va_end(args);
    }
    // Takes no level or source place: the line uses those last given to LogOneSetLocation.
    static void TraceW(int code, const char16_t *format, ...)
    {
        va_list args;
        va_start(args, format);
        LogOneTraceOutW(code, format, args);
        va_end(args);
    }

    fs::path dir;
};

} // namespace

TEST_F(LogOneTest, WithoutLoggerEveryCallDoesNothing)
{
    // SetUp starts no logger, so this also checks that stopping one that is not there does no
    // harm.
    LogOneUninit();
    LogOne_SetMaxSizeKB(1);
    LogOne_SetFileCount(3);
    LogOne_SetPrintLevel(LOG_LEVEL_DEBUG);
    LogOne_SetPrintStrategy(2);
    testing::internal::CaptureStdout();
    TraceAll(LOG_LEVEL_ERROR, 1, "nothing %d", 1);
    TraceW(1, u"nothing");
    LogOneSetLocation("a.cpp", 1, 0);
    LogOneTrace(1, "nothing");
    { FunctionTrace scope(LogOneHolder(), "a.cpp", 2); }
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(-1, LogOneInit(nullptr));
}

TEST_F(LogOneTest, LevelsAndLineLayout)
{
    // The folder "logs" does not exist yet, so the logger has to create it.
    ASSERT_EQ(0, Init((dir / "logs/net.log").string()));
    TraceAll(LOG_LEVEL_DEBUG, 0x90000001, "dropped %d", 1);
    TraceAll(LOG_LEVEL_ERROR, 0x90000002, "failed %s", "connect");
    const std::string text = ReadFile(dir / "logs/net.log");
    EXPECT_EQ(std::string::npos, text.find("dropped")) << "print level 2 drops Debug";
    const std::regex begin(R"(^Begin Time:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\r\n)");
    EXPECT_TRUE(std::regex_search(text, begin)) << text;
    // The code is printed in hexadecimal without a prefix, and lines end in CR LF.
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\]\[P:\d+/T:\d+\]\[TPObject\.cpp:120\]\[Error\]\[90000002\] failed connect\r\n)");
    EXPECT_TRUE(std::regex_search(text, line)) << text;

    LogOne_SetPrintLevel(LOG_LEVEL_DEBUG);
    TraceAll(LOG_LEVEL_DEBUG, 3, "now %d", 3);
    EXPECT_NE(std::string::npos, ReadFile(dir / "logs/net.log").find("[Debug][3] now 3\r\n"));
}

TEST_F(LogOneTest, WideTraceGoesToTheFileOnly)
{
    ASSERT_EQ(0, Init((dir / "w.log").string()));
    LogOneSetLocation("x.cpp", 7, LOG_LEVEL_WARNING);
    LogOneTrace(1, "opens the file"); // files open only while the strategy is exactly 1
    LogOne_SetPrintStrategy(3);
    testing::internal::CaptureStdout();
    // In the wide format %s takes UTF-16 text and %hs narrow text. 2.25 lies exactly between two
    // tenths and rounds to the even 2.2, which %5.1f pads to five places.
    TraceW(5, u"name %s n=%d %hs %5.1f%%", u"\u00e9t\u00e9", 12, "narrow", 2.25);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    const std::string text = ReadFile(dir / "w.log");
    EXPECT_NE(std::string::npos, text.find("[x.cpp:7][Warning][5] name \xC3\xA9t\xC3\xA9 n=12 narrow   2.2%\r\n"))
        << text;

    testing::internal::CaptureStdout();
    LogOneTrace(6, "both");
    // The console form differs from the file form: no space before the message, and a plain
    // newline at the end.
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("[x.cpp:7][Warning][6]both\n"));
    EXPECT_NE(std::string::npos, ReadFile(dir / "w.log").find("[Warning][6] both\r\n"));
}

TEST_F(LogOneTest, ConsoleStrategyWritesNoFile)
{
    ASSERT_EQ(0, Init((dir / "never.log").string(), 2));
    testing::internal::CaptureStdout();
    TraceAll(LOG_LEVEL_INFO, 0x1f, "to the console");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("[TPObject.cpp:120][Info][1f]to the console\n")) << out;
    EXPECT_FALSE(fs::exists(dir / "never.log"));
}

TEST_F(LogOneTest, RollsThroughItsBackups)
{
    // Lines of about 380 bytes against 1 KB: every third write finds the file too large and
    // rolls it first.
    ASSERT_EQ(0, Init((dir / "r.log").string(), 1, 1, 2));
    const std::string chunk(300, 'x');
    auto line = [&](const char *tag) { TraceAll(LOG_LEVEL_ERROR, 1, "%s%s", tag, chunk.c_str()); };
    // Three lines pass 1024 bytes, but the size is looked at before a write, so the roll comes
    // only with the fourth.
    for (int i = 0; i < 3; ++i)
        line("first");
    EXPECT_FALSE(fs::exists(dir / "1_r.log"));
    line("first");
    ASSERT_TRUE(fs::exists(dir / "1_r.log"));
    EXPECT_FALSE(fs::exists(dir / "2_r.log"));
    // Writes 5 to 7; the seventh rolls the file into the second backup.
    for (int i = 0; i < 3; ++i)
        line("first");
    ASSERT_TRUE(fs::exists(dir / "2_r.log"));
    // Write 8 lands in the current file, which write 10 moves over the old first backup. Finding
    // the marker there shows that the oldest backup is replaced and no third one is made.
    line("marker");
    line("first");
    line("first"); // third roll: back to 1_
    EXPECT_NE(std::string::npos, ReadFile(dir / "1_r.log").find("marker"));
    EXPECT_FALSE(fs::exists(dir / "3_r.log"));
    // The roll came just before the last write, so the file holds little more than that one line.
    EXPECT_LE(fs::file_size(dir / "r.log"), 1024u);

    LogOne_SetFileCount(0); // ignored: the rolls still alternate over two backups
    // Writes 11 to 16: the 13th rolls into 2_ and the 16th into 1_, so both backups now hold
    // "second" lines.
    for (int i = 0; i < 6; ++i)
        line("second");
    EXPECT_NE(std::string::npos, ReadFile(dir / "1_r.log").find("second"));
    EXPECT_NE(std::string::npos, ReadFile(dir / "2_r.log").find("second"));
    EXPECT_FALSE(fs::exists(dir / "3_r.log"));
}

TEST_F(LogOneTest, HexAndFunctionLines)
{
    ASSERT_EQ(0, Init((dir / "h.log").string()));
    LogOne_SetPrintLevel(LOG_LEVEL_DEBUG);
    uint8_t data[300];
    // The values wrap after FF, so a dump going past 256 bytes would show 00 01 02 again after FE
    // FF.
    for (int i = 0; i < 300; ++i)
        data[i] = uint8_t(i);
    LogOneSetLocation("hex.cpp", 1, LOG_LEVEL_ERROR);
    (*LogOneHolder())->TraceHex(2, data, 300);
    {
        // The inner block ends the object's life here, so the Leave line is written before the
        // file is read.
        FunctionTrace scope(LogOneHolder(), "scope.cpp", 40);
    }
    const std::string text = ReadFile(dir / "h.log");
    EXPECT_NE(std::string::npos, text.find("] 00 01 02 "));
    EXPECT_NE(std::string::npos, text.find("FE FF \r\n")) << "256 bytes";
    EXPECT_EQ(std::string::npos, text.find(" 00 01 02 03", text.find("FE FF"))) << "no 257th byte";
    EXPECT_NE(std::string::npos, text.find("[scope.cpp:40][Enter][0]\r\n"));
    EXPECT_NE(std::string::npos, text.find("[scope.cpp:40][Leave][0]\r\n"));

    LogOne_SetPrintLevel(LOG_LEVEL_INFO);
    (*LogOneHolder())->TraceFunctionAt(0, "quiet.cpp", 1, true);
    EXPECT_EQ(std::string::npos, ReadFile(dir / "h.log").find("quiet.cpp")) << "function lines need level 3";
}

TEST_F(LogOneTest, DefaultPathAndFallbackFolder)
{
    // An empty path selects sdk_log/sdk_log.log below the base folder.
    ASSERT_EQ(0, Init(""));
    LogOneSetLocation("d.cpp", 1, LOG_LEVEL_ERROR);
    LogOneTrace(1, "default");
    EXPECT_NE(std::string::npos, ReadFile(dir / "sdk_log/sdk_log.log").find("default"));

    // A folder that cannot be made (a file stands in its way): Log/MyLog.log.
    std::ofstream(dir / "blocker") << "x";
    // Starts the logger again without stopping it; the call still returns 0, and the lines go to
    // the fallback file.
    ASSERT_EQ(0, Init((dir / "blocker/sub/x.log").string()));
    LogOneSetLocation("d.cpp", 1, LOG_LEVEL_ERROR);
    LogOneTrace(1, "fallback");
    EXPECT_NE(std::string::npos, ReadFile(dir / "Log/MyLog.log").find("fallback"));
}
