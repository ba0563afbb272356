// Library services: the loader's folder and name rules, the log binding and trace lines, calendar
// conversions, path and byte helpers.
#include "Common/PlayCommon.h"
#include "Common/SFSystem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Vidrel;

namespace {

struct LogLine
{
    std::string entry; // which entry point
    std::string module;
    int level;
    std::string file;
    int line;
    std::string function;
    // Kept apart from the text so a test can tell whether the caller passed its format through or
    // formatted the line beforehand.
    std::string format;
    std::string text;
};

// Global because the entry points are plain function pointers and have no context argument through
// which a fixture could be reached.
std::vector<LogLine> g_lines;

// Formats with the caller's va_list, which the caller must still end. Text beyond 2047 characters
// is cut by vsnprintf. The strings must not be null, since each becomes a std::string; a caller
// without a function name has to pass an empty one.
int recordValist(const char* module, int level, const char* file, int line, const char* function, const char* format,
                 va_list args)
{
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    g_lines.push_back({"qzlog_valist", module, level, file, line, function, format, text});
    return 0;
}

// The variadic twin of recordValist. It stores a different entry name, which is how the tests see
// which of the two bound functions was called.
int recordLog(const char* module, int level, const char* file, int line, const char* function, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_lines.push_back({"qzlog", module, level, file, line, function, format, text});
    return 0;
}

// Starts each test with an empty list and unbinds both recorders afterwards, so that log calls in
// later tests don't reach them.
class LogBinding : public ::testing::Test
{
protected:
    void SetUp() override { g_lines.clear(); }
    void TearDown() override { setLogEntryPoints(nullptr, nullptr); }
};

// Gives the trace a scope of its own: print produces the "Entry" line with its arguments, and
// leaving the function produces the "Leave" line. Its address also serves the loader test as a
// location inside this program.
void tracedFunction(int port)
{
    PLAY_TRACE(trace, "Vidrel::X::Y");
    trace.print("port:%d", port);
}

bool isDir(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Changes TZ for one test and restores it. A variable that was unset is unset again rather than
// left empty, which is why m_had is kept beside the text.
class TimeZone : public ::testing::Test
{
protected:
    // tzset must follow setenv, or the C library may go on converting with the previous zone.
    // POSIX signs run opposite to the usual notation: "CST-8" is eight hours east of UTC.
    void use(const char* tz)
    {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    void SetUp() override
    {
        // The value is copied into a string because a later setenv may invalidate the pointer
        // getenv returned.
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (old)
            m_old = old;
    }
    void TearDown() override
    {
        if (m_had)
            ::setenv("TZ", m_old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

} // namespace

// ---------------------------------------------------------------------------------------------

TEST(Loader, LoadsOnlyLowerCaseDllNamesFromTheLibraryFolder)
{
    setLibraryModule(nullptr);
    EXPECT_EQ(loadLibraryFromModuleDir("VrProbe.dll"), nullptr) << "no module handle yet";

    // Any address inside the program will do as the module handle; the loader looks in the folder
    // of the module that contains it. The probe library has to be there for this test to pass.
    setLibraryModule(reinterpret_cast<const void*>(&tracedFunction));
    void* lib = loadLibraryFromModuleDir("VrProbe.dll");
    ASSERT_NE(lib, nullptr);
    auto id = reinterpret_cast<int (*)()>(::dlsym(lib, "vrprobe_id"));
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id(), 42);
    ::dlclose(lib);

    // The rules one by one: the ending must be exactly ".dll" in lower case with a name before it,
    // neither kind of slash may appear, and ".." is refused even inside a plain name such as
    // "a..b.dll".
    const char* refused[] = {"VrProbe.DLL", "VrProbe", "VrProbe.Dll", ".dll", "../bin/VrProbe.dll",
                             "sub/VrProbe.dll", "..\\VrProbe.dll", "a..b.dll", "libVrProbe.so", nullptr};
    for (const char* name : refused)
        EXPECT_EQ(loadLibraryFromModuleDir(name), nullptr) << (name ? name : "(null)");

    // libqzlog.so sits in the library folder that this program's run path names, not beside the
    // program: the loader must not find it through the system's search.
    EXPECT_EQ(loadLibraryFromModuleDir("qzlog.dll"), nullptr);
    EXPECT_FALSE(bindLogLibrary());
    setLibraryModule(nullptr);
}

TEST_F(LogBinding, NothingIsWrittenWithoutTheLibrary)
{
    setLogEntryPoints(nullptr, nullptr);
    PLAY_LOG(PLAY_LOG_ERROR, "nobody hears %d", 1);
    tracedFunction(1);
    // PLAY_LOG writes through qzlog_valist, yet binding that one alone is not enough to get a line
    // out.
    setLogEntryPoints(nullptr, &recordValist);
    PLAY_LOG(PLAY_LOG_ERROR, "the line needs both entry points %d", 2);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(LogBinding, LinesCarryModuleLevelFileAndLine)
{
    setLogEntryPoints(&recordLog, &recordValist);
    // PLAY_LOG must stay on the line directly below this one, because the expected number is
    // computed as this line plus one.
    const int line = __LINE__ + 1;
    PLAY_LOG(PLAY_LOG_INFO, "Enter PLAY_OpenFile.port:%d,file:%s", 3, "/x/a.dav");
    ASSERT_EQ(g_lines.size(), 1u);
    const LogLine& l = g_lines[0];
    EXPECT_EQ(l.entry, "qzlog_valist");
    EXPECT_EQ(l.module, "Vidrel");
    EXPECT_EQ(l.level, 5);
    EXPECT_EQ(l.file, "playcommon_test.cpp");
    EXPECT_EQ(l.line, line);
    EXPECT_EQ(l.function, "");
    EXPECT_EQ(l.format, "Enter PLAY_OpenFile.port:%d,file:%s") << "the log library formats, not we";
    EXPECT_EQ(l.text, "Enter PLAY_OpenFile.port:3,file:/x/a.dav");
}

TEST_F(LogBinding, TraceWritesEntryAndLeaveWithOnlyQzlogBound)
{
    setLogEntryPoints(&recordLog, nullptr);
    tracedFunction(3);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].text, "Entry Vidrel::X::Y port:3");
    EXPECT_EQ(g_lines[1].text, "Leave Vidrel::X::Y");
    for (const LogLine& l : g_lines)
    {
        EXPECT_EQ(l.entry, "qzlog");
        EXPECT_EQ(l.module, "Vidrel");
        EXPECT_EQ(l.level, 6);
        EXPECT_EQ(l.function, "Vidrel::X::Y");
        // The trace passes its finished text as the argument of "%s", so the log library doesn't
        // interpret percent signs inside that text a second time.
        EXPECT_EQ(l.format, "%s");
        EXPECT_EQ(l.file, "playcommon_test.cpp");
        EXPECT_EQ(l.line, g_lines[0].line) << "both lines carry the line of the trace";
    }

    g_lines.clear();
    {
        // The inner scope ends the trace before the count is checked; otherwise the "Leave" line
        // would still be missing.
        PLAY_TRACE(trace, "Vidrel::F");
        trace.print("file:%s", "a%sb%d.dav");
    }
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].text, "Entry Vidrel::F file:a%sb%d.dav") << "a percent sign reaches the library unchanged";
}

// ---------------------------------------------------------------------------------------------

TEST_F(TimeZone, MakeTimeCapsTheYearAndRefusesTimesBefore1970)
{
    use("CST-8");
    // Noon at UTC+8 is 04:00 UTC: 1709251200 for midnight UTC on 1 March 2024, plus 14400 seconds.
    EXPECT_EQ(makeTime(2024, 3, 1, 12, 0, 0), 1709265600u);
    EXPECT_NE(makeTime(2037, 1, 1, 0, 0, 0), 0u);
    // Only the year is replaced by the cap; month, day and time stay as given, as the June records
    // below also show.
    EXPECT_EQ(makeTime(2040, 1, 1, 0, 0, 0), makeTime(2037, 1, 1, 0, 0, 0));
    EXPECT_EQ(makeTime(1969, 12, 31, 0, 0, 0), 0u);
    EXPECT_EQ(makeTime(1970, 1, 1, 0, 0, 0), 0u) << "midnight east of UTC is before 1970";
    EXPECT_EQ(makeTime(0, 0, 0, 0, 0, 0), 0u);

    const PlayTimeRecord late = {2040, 6, 1, 0, 0, 0};
    const PlayTimeRecord capped = {2037, 6, 1, 0, 0, 0};
    EXPECT_EQ(recordToTime(&late), recordToTime(&capped));
    const PlayTimeRecord early = {1969, 12, 31, 0, 0, 0};
    EXPECT_LT(recordToTime(&early), 0) << "the 64-bit value is handed out unchanged";
    EXPECT_EQ(recordToTime(nullptr), -1);
}

// Year minus 1900 and month minus 1 must not overflow. For example, -2147483562 - 1900 would wrap
// to 2147481834, a huge positive offset that the cap then turns into 2037. Such fields give 0 from
// makeTime and -1 from recordToTime.
TEST_F(TimeZone, FieldsFromAnyBytesGiveNoTimeInsteadOfWrappingIntoOne)
{
    use("CST-8");
    constexpr int32_t lo = std::numeric_limits<int32_t>::min();
    constexpr int32_t hi = std::numeric_limits<int32_t>::max();
    // A year whose offset from 1900 wrapped used to pass the cap as 2037.
    const PlayTimeRecord refused[] = {
        {lo, 1, 1, 0, 0, 0},
        {-2147483562, 3, 1, 12, 0, 0},
        {2024, lo, 1, 0, 0, 0},
        {lo, lo, lo, lo, lo, lo},
    };
    for (const PlayTimeRecord& r : refused)
    {
        EXPECT_EQ(makeTime(r.year, r.month, r.day, r.hour, r.minute, r.second), 0u) << r.year << " " << r.month;
        EXPECT_EQ(recordToTime(&r), -1) << r.year << " " << r.month;
    }
    // The lowest year that still fits: subtracting 1900 gives exactly the 32-bit minimum. It is
    // therefore converted as a very early time instead of being refused for overflow.
    const PlayTimeRecord early = {lo + 1900, 1, 1, 0, 0, 0};
    EXPECT_EQ(makeTime(early.year, 1, 1, 0, 0, 0), 0u);
    EXPECT_LT(recordToTime(&early), 0);
    EXPECT_EQ(makeTime(hi, 1, 1, 0, 0, 0), makeTime(2037, 1, 1, 0, 0, 0));
    EXPECT_EQ(makeTime(1, 1, lo, lo, lo, lo), 0u);
}

TEST_F(TimeZone, SplitAndMakeRoundTripAcrossDaylightSavingYears)
{
    // Eastern US rules, with summer time from the second Sunday in March to the first Sunday in
    // November. makeTime receives no summer-time flag, so it has to work out from the date which
    // offset applies.
    use("EST5EDT,M3.2.0,M11.1.0");
    // Local noon (or 13:00 in summer), far from the repeated hour.
    for (uint32_t t = 147600 + 23 * 60 + 45; t < 2145916800u; t += 5 * 86400)
    {
        // The start, 149025, is 12:23:45 local time on 2 January 1970. Steps of five whole days
        // keep the UTC time of day fixed, and the bound, the start of 2038 in UTC, keeps local
        // years within the 2037 cap.
        PlayTimeRecord r;
        splitTime(t, &r);
        ASSERT_EQ(makeTime(r.year, r.month, r.day, r.hour, r.minute, r.second), t) << t;
    }

    use("CST-8");
    PlayDateTimeRecord d;
    // Filling the record with 0x7F first proves that timeToRecord writes every checked field,
    // including the reserved one.
    std::memset(&d, 0x7F, sizeof d);
    timeToRecord(0, &d);
    EXPECT_EQ(d.year, 1970);
    EXPECT_EQ(d.month, 1);
    EXPECT_EQ(d.day, 1);
    EXPECT_EQ(d.hour, 8);
    EXPECT_EQ(d.minute, 0);
    EXPECT_EQ(d.second, 0);
    EXPECT_EQ(d.reserved, 0);
    // Read as signed, this value would be -294967296 and fall in 1960.
    timeToRecord(4000000000u, &d);
    EXPECT_EQ(d.year, 2096) << "a 32-bit time is read without sign";
    EXPECT_EQ(d.reserved, 0);
}

// ---------------------------------------------------------------------------------------------

TEST(StringAndBytes, CopyStringCompareBytesAndKeyFrameSubtypes)
{
    // Length 0 means the whole string, not an empty copy, and null gives null whatever the length.
    // The copy belongs to the caller, who frees it with delete[].
    struct Case
    {
        const char* text;
        uint32_t length;
        const char* expect;
    } cases[] = {{"abcdef", 3, "abc"}, {"abc", 0, "abc"}, {"", 0, ""}, {nullptr, 5, nullptr}, {nullptr, 0, nullptr}};
    for (const Case& c : cases)
    {
        char* copy = copyString(c.text, c.length);
        if (!c.expect)
            EXPECT_EQ(copy, nullptr);
        else
        {
            ASSERT_NE(copy, nullptr);
            EXPECT_STREQ(copy, c.expect);
        }
        delete[] copy;
    }

    const uint8_t hi[] = {0x80}, lo[] = {0x7F};
    EXPECT_EQ(compareBytes("abcd1", "abcd2", 5), -1);
    EXPECT_EQ(compareBytes("abcd2", "abcd1", 5), 1);
    EXPECT_EQ(compareBytes(hi, lo, 1), 1) << "bytes compare unsigned";
    EXPECT_EQ(compareBytes("abcdefghi", "abcdefghi", 9), 0);
    EXPECT_EQ(compareBytes("abcdXfgh", "abcdYfgh", 8), -1);
    EXPECT_EQ(compareBytes("x", "y", 0), 0);

    // Runs through all 256 values, so a subtype newly treated as a key frame fails here until it
    // is added to the list.
    for (int s = 0; s < 256; ++s)
        EXPECT_EQ(isKeyFrameSubtype(uint8_t(s)), s == 0 || s == 8 || s == 18 || s == 20 ? 1 : 0) << s;
}

TEST(Paths, MakeDirectoriesCreatesEveryFolderButTheFileName)
{
    // Must be a writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vidrel_dirs_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string root(tmpl);

    EXPECT_EQ(makeDirectories((root + "/a/b/c.jpg").c_str()), 1);
    EXPECT_TRUE(isDir(root + "/a/b"));
    EXPECT_FALSE(exists(root + "/a/b/c.jpg"));

    EXPECT_EQ(makeDirectories((root + "\\d\\e\\f.jpg").c_str()), 1) << "backslashes separate too";
    EXPECT_TRUE(isDir(root + "/d/e"));
    EXPECT_FALSE(exists(root + "/d/e/f.jpg"));

    EXPECT_EQ(makeDirectories((root + "/g/h/").c_str()), 1);
    EXPECT_TRUE(isDir(root + "/g/h")) << "a trailing separator creates the last folder";

    // A network path reports success without creating anything; the next check makes sure no
    // folder with that literal name appeared in the working directory.
    EXPECT_EQ(makeDirectories("\\\\server\\share\\x.jpg"), 1);
    EXPECT_FALSE(exists("\\\\server"));
    EXPECT_EQ(makeDirectories("vidrel_rel\\b\\c.jpg"), 0) << "no root: nothing to create in";
    EXPECT_EQ(makeDirectories("vidrel_rel/b/c.jpg"), 0);
    EXPECT_FALSE(exists("vidrel_rel"));
    EXPECT_EQ(makeDirectories(nullptr), 0);
    EXPECT_EQ(makeDirectories(("/" + std::string(1100, 'x')).c_str()), 0);

    std::string cmd = "rm -rf '" + root + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

namespace {

std::string g_askedPath;
// Leaves the output untouched, so the caller must go by the return value and not read the free
// byte count.
bool failingQuery(const char* path, uint64_t*)
{
    g_askedPath = path;
    return false;
}
bool thousandFree(const char* path, uint64_t* freeBytes)
{
    g_askedPath = path;
    *freeBytes = 1000;
    return true;
}

} // namespace

TEST(Paths, DiskSpaceCountsAFailedQueryAsNothingFree)
{
    // With nothing counted as free, a request for 0 bytes still fits and one for 1 byte does not.
    // The network path passes even for the largest size, so the failed query doesn't decide there.
    setFreeSpaceQuery(&failingQuery);
    EXPECT_EQ(hasEnoughDiskSpace("/rec/a.dav", 0), 1);
    EXPECT_EQ(hasEnoughDiskSpace("/rec/a.dav", 1), 0);
    EXPECT_EQ(hasEnoughDiskSpace("\\\\server\\share\\a.dav", UINT64_MAX), 1);
    EXPECT_EQ(hasEnoughDiskSpace(nullptr, 0), 0);

    setFreeSpaceQuery(&thousandFree);
    // The limit is inclusive: 1000 bytes fit into 1000 free, 1001 do not.
    EXPECT_EQ(hasEnoughDiskSpace("/rec/a.dav", 1000), 1);
    EXPECT_EQ(g_askedPath, "/rec/a.dav");
    EXPECT_EQ(hasEnoughDiskSpace("/rec/a.dav", 1001), 0);

    // Removes the stub, so the checks below measure the real volume, and later tests don't inherit
    // it.
    setFreeSpaceQuery(nullptr);
    const std::string notYet = "/tmp/vidrel_space_missing/sub/a.dav";
    EXPECT_EQ(hasEnoughDiskSpace(notYet.c_str(), 1), 1) << "measured on the volume that will hold it";
    EXPECT_EQ(hasEnoughDiskSpace(notYet.c_str(), UINT64_MAX), 0);
}
