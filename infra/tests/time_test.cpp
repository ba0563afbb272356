/*
 * Checks CTime against fixed tables and the C library: calendar fields and arithmetic, text
 * formatting and parsing, setting the system clock, and the running counters. Much of what it
 * exercises is process-wide, namely the TZ variable, the format settings and the hooks for setting
 * the clock. The fixtures TimeText and TimeClock put the last two back after each test, while the
 * zone stays as the last test left it, so a test whose numbers depend on the zone calls setZone
 * first. Cases that abort, or that switch the zone off, run in a child process. The fake writer
 * keeps the TimeClock tests from moving the machine's real clock.
 */
#include "TestSupport.h"
#include "Infra/Error.h"
#include "Infra/Log.h"
#include "Infra/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using Orvex::Infra::CTime;

namespace {

// tzset makes the C library read TZ again; changing the variable alone need not reach conversions
// already using the old zone.
void setZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Puts all seven fields into one string, so a single comparison covers them and a failure shows
// the whole time. The digit after w is the weekday, 0 for Sunday.
std::string fields(const CTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d w%d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.wday);
  return buf;
}

// Also checks on every call that format returns the length of the text without its closing zero.
std::string formatted(const CTime& t, const char* format, int flags) {
  char buf[128];
  int n = t.format(buf, format, flags);
  EXPECT_EQ(size_t(n), std::strlen(buf));
  return buf;
}

// Process-wide format settings back to their initial state after each test.
class TimeText : public ::testing::Test {
protected:
  void TearDown() override { CTime::setFormatString("yyyy-MM-dd HH:mm:ss"); }
};

} // namespace

// Fields are clamped, not carried over: 2015-04-31 becomes the 30th, not 1 May. An hour of 25
// takes the whole time to 23:59:59, even with -3 seconds, whereas a minute of 60 leaves the second
// alone, so 23:60:00 becomes 23:59:00. The weekday belongs to the clamped date.
TEST(TimeCalendar, NormalisingClampsEachField) {
  struct Case {
    int y, mo, d, h, mi, s;
    const char* expected;
  } cases[] = {
      {2015, 2, 29, 25, 70, -3, "2015-02-28 23:59:59 w6"},
      {1969, 12, 31, 12, 0, 0, "1970-12-31 12:00:00 w4"},
      {2040, 6, 15, 0, 0, 0, "2038-06-15 00:00:00 w2"},
      {2016, 2, 29, 0, 0, 0, "2016-02-29 00:00:00 w1"},
      {2015, 2, 29, 0, 0, 0, "2015-02-28 00:00:00 w6"},
      {2016, 2, 30, 0, 0, 0, "2016-02-28 00:00:00 w0"}, // only the 29th stays beyond the common length
      {2000, 2, 29, 0, 0, 0, "2000-02-29 00:00:00 w2"}, // divisible by 400
      {2015, 0, 0, -1, -5, 60, "2015-01-01 00:00:59 w4"},
      {2015, 13, 31, 23, 60, 0, "2015-12-31 23:59:00 w4"},
      {2015, 4, 31, 10, 0, 0, "2015-04-30 10:00:00 w4"},
      {1970, 1, 1, 0, 0, 0, "1970-01-01 00:00:00 w4"},
      {2038, 12, 31, 23, 59, 59, "2038-12-31 23:59:59 w5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fields(CTime(c.y, c.mo, c.d, c.h, c.mi, c.s)), c.expected) << c.y << "-" << c.mo << "-" << c.d;
  }
}

TEST(TimeCalendar, EveryDayOfTheRangeMatchesTheCLibrary) {
  setZone("UTC0");
  // The 64-bit day matters: the last days times 86400 exceed 2147483647, the most a 32-bit int
  // holds.
  for (int64_t day = 0; day < 25202; ++day) { // 1970-01-01 .. 2038-12-31
    // The second term varies the time of day from one day to the next, always below 86400. Day 11
    // gives 87109 % 86400 = 709, that is 00:11:49.
    int64_t seconds = day * 86400 + (day * 7919) % 86400;
    time_t t = time_t(seconds);
    tm ref{};
    gmtime_r(&t, &ref);
    CTime c(seconds);
    // ASSERT ends the test at the first wrong day; EXPECT could report thousands of them.
    ASSERT_EQ(c.year, ref.tm_year + 1900) << seconds;
    ASSERT_EQ(c.month, ref.tm_mon + 1) << seconds;
    ASSERT_EQ(c.day, ref.tm_mday) << seconds;
    ASSERT_EQ(c.wday, ref.tm_wday) << seconds;
    ASSERT_EQ(c.hour * 3600 + c.minute * 60 + c.second, seconds % 86400) << seconds;
    ASSERT_EQ(c.makeTime(), seconds);
    // Building from fields has to work out the weekday from the date, a different input from the
    // seconds used above.
    CTime rebuilt(c.year, c.month, c.day, c.hour, c.minute, c.second);
    ASSERT_EQ(rebuilt.wday, ref.tm_wday) << seconds;
  }
}

TEST(TimeCalendar, LocalConversionsUseTheZoneWithoutDaylightSaving) {
  setZone("CST-8");
  // POSIX zone strings count westwards, so CST-8 lies eight hours ahead of UTC and 08:00 there is
  // midnight UTC.
  EXPECT_EQ(CTime(2015, 12, 5, 8, 0, 0).makeTime(), 1449273600);
  EXPECT_EQ(fields(CTime(int64_t(0))), "1970-01-01 08:00:00 w4");
  // New York in July: the bias stays the standard one, as the platform offset gives it.
  setZone("EST5EDT,M3.2.0,M11.1.0");
  // Noon plus the standard five hours is 17:00 UTC, 1435770000. Daylight saving would make it
  // 16:00 UTC, 3600 less.
  EXPECT_EQ(CTime(2015, 7, 1, 12, 0, 0).makeTime(), 1435770000);
  setZone("UTC0");
  EXPECT_EQ(CTime(1970, 1, 1, 0, 0, 0).makeTime(), 0);
}

TEST(TimeCalendarDeathTest, DisablingTheZoneMakesLocalEqualUtc) {
  GTEST_FLAG_SET(death_test_style, "threadsafe"); // a forked child would lack the library's threads
  // The child reports through its exit code, as a failed expectation inside it would not reach the
  // parent. At first 08:00 in CST-8 is second 0; with the zone disabled 00:00 is, though TZ still
  // says CST-8. The parent's zone handling is untouched.
  EXPECT_EXIT(
      {
        setZone("CST-8");
        bool ok = CTime(1970, 1, 1, 8, 0, 0).makeTime() == 0;
        CTime::disableTimeZone();
        CTime t(int64_t(0));
        ok = ok && CTime(1970, 1, 1, 0, 0, 0).makeTime() == 0 && t.hour == 0 && t.wday == 4;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TimeCalendar, MakeTimeLeavesTheFieldsAlone) {
  setZone("UTC0");
  CTime t;
  t.year = 2041;
  t.month = 2;
  t.day = 30;
  t.hour = 25;
  // makeTime clamps as the constructor does but without writing back: 2041 counts as 2038, 30
  // February as the 28th, and hour 25 brings minute and second to 59 although the test sets
  // neither.
  EXPECT_EQ(t.makeTime(), CTime(2038, 2, 28, 23, 59, 59).makeTime());
  EXPECT_EQ(t.year, 2041);
  EXPECT_EQ(t.day, 30);
}

TEST(TimeCalendar, ArithmeticAndComparison) {
  CTime a(2016, 2, 28, 12, 0, 0);
  // Offsets and differences are in seconds. 2016 is a leap year, so one day after 28 February is
  // the 29th and two days after is 1 March.
  CTime b = a + 86400;
  EXPECT_EQ(fields(b), "2016-02-29 12:00:00 w1");
  EXPECT_EQ(b - a, 86400);
  EXPECT_EQ(a - b, -86400);
  EXPECT_EQ(fields(b + 86400), "2016-03-01 12:00:00 w2");
  EXPECT_EQ(fields(CTime(2016, 1, 1, 0, 0, 0) - 1), "2015-12-31 23:59:59 w4");
  CTime c = a;
  c += 3600;
  c -= 60;
  EXPECT_EQ(fields(c), "2016-02-28 12:59:00 w0");

  // The weekday takes no part; each field decides in turn.
  CTime same = a;
  same.wday = 3;
  EXPECT_TRUE(same == a);
  EXPECT_FALSE(same != a);
  // Each entry is larger than a in one field, and its lower fields are equal or smaller:
  // 2017-01-01 00:00:00 has a smaller month, day and hour. A comparison that looked at a lower
  // field first would fail here.
  const CTime later[] = {CTime(2017, 1, 1, 0, 0, 0), CTime(2016, 3, 1, 0, 0, 0), CTime(2016, 2, 29, 0, 0, 0),
                         CTime(2016, 2, 28, 13, 0, 0), CTime(2016, 2, 28, 12, 1, 0), CTime(2016, 2, 28, 12, 0, 1)};
  for (const CTime& l : later) {
    EXPECT_TRUE(a < l) << fields(l);
    EXPECT_FALSE(l < a) << fields(l);
    EXPECT_TRUE(l > a);
    EXPECT_TRUE(a <= l);
    EXPECT_TRUE(l >= a);
    EXPECT_TRUE(a != l);
  }
  EXPECT_TRUE(a <= same);
  EXPECT_TRUE(a >= same);
  EXPECT_FALSE(a < same);
}

// Flag 1 takes the separator from the given text, 2 the date order and 4 the choice of twelve
// hours; without a flag the process setting holds. One or two y print two digits, three or four
// the full year. The text is no printf format: in "%s" the percent sign is copied and s becomes
// the seconds.
TEST_F(TimeText, FormatsByTheFormatAndTheFlags) {
  const CTime t(2015, 12, 5, 9, 8, 7);
  // In the row with Chinese characters the literals are split before dd, since d is a hex digit
  // and would otherwise be read as part of the \x escape.
  struct Case {
    CTime time;
    const char* format;
    int flags;
    const char* expected;
  } cases[] = {
      {t, "yyyy-MM-dd HH:mm:ss", 0, "2015-12-05 09:08:07"},
      {t, "yy/M/d H:m:s", 0, "15-12-5 9:8:7"},
      {t, "yy/M/d H:m:s", 1, "15/12/5 9:8:7"},
      {t, "y.MM.dd", 1, "15.12.05"},
      {t, "yyy-M-d", 0, "2015-12-5"},
      {CTime(2015, 3, 4, 5, 6, 7), "yyyy-M-d H:m:s", 0, "2015-3-4 5:6:7"},
      {CTime(2015, 3, 4, 5, 6, 7), "yyyy-MM-dd HH:mm:ss", 0, "2015-03-04 05:06:07"},
      {t, "dd.MM.yyyy", 2, "05-12-2015"},
      {t, "dd.MM.yyyy", 3, "05.12.2015"},
      {t, "MM/dd/yyyy", 3, "12/05/2015"},
      {t, "MM-dd", 0, "12-05"},               // the missing year closes the gap
      {t, "yyyy-dd", 0, "2015-05"},           // the missing month too
      {t, "yyyy-MM-dd-yy", 0, "2015-12-05-"}, // a fourth date run adds nothing
      {t, "yyyy\xe5\xb9\xb4MM\xe6\x9c\x88" "dd\xe6\x97\xa5", 0, "2015\xe5\xb9\xb4" "12\xe6\x9c\x88" "05\xe6\x97\xa5"},
      {t, "HH:mm tt", 0, "09:08"}, // 't' outside twelve-hour mode drops the blanks before it
      {CTime(2015, 1, 1, 0, 30, 0), "hh:mm tt", 4, "12:30 AM"},
      {CTime(2015, 1, 1, 12, 30, 0), "hh:mm tt", 4, "12:30 PM"},
      {CTime(2015, 1, 1, 13, 5, 0), "h:mm tt", 4, "1:05 PM"},
      {CTime(2015, 1, 1, 13, 5, 0), "hh:mm tt", 4, "01:05 PM"},
      {CTime(2015, 1, 1, 23, 5, 0), "Hh:mm", 4, "11:05"},
      {CTime(2015, 1, 1, 13, 5, 0), "hh:mm tt", 0, "13:05"}, // without flag 4 the process flag (off) holds
      {t, "[yyyy] %s", 0, "[2015] %7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatted(c.time, c.format, c.flags), c.expected) << c.format << " flags " << c.flags;
  }
}

TEST_F(TimeText, ProcessFormatSetsOrderSeparatorAndTwelveHours) {
  const CTime t(2015, 12, 5, 21, 8, 7);
  // One string sets all three: the order (0 year first, 1 month first, 2 day first), the separator
  // and the twelve-hour flag. The restoring string in TearDown therefore resets them together.
  CTime::setFormatString("dd.MM.yyyy HH:mm:ss");
  EXPECT_EQ(CTime::getDateOrder(), 2);
  EXPECT_EQ(CTime::getDateSeparator(), '.');
  EXPECT_FALSE(CTime::isTwelveHour());
  EXPECT_STREQ(CTime::getFormatString().c_str(), "dd.MM.yyyy HH:mm:ss");
  EXPECT_EQ(formatted(t, "yyyy-MM-dd", 0), "05.12.2015");
  // A null format stands for the process format string.
  EXPECT_EQ(formatted(t, nullptr, 0), "05.12.2015 21:08:07");

  CTime::setFormatString(Orvex::Infra::flex_string<char>("MM/dd/yyyy hh:mm:ss tt"));
  EXPECT_EQ(CTime::getDateOrder(), 1);
  EXPECT_EQ(CTime::getDateSeparator(), '/');
  EXPECT_TRUE(CTime::isTwelveHour());
  EXPECT_EQ(formatted(t, "yyyy-MM-dd HH:mm:ss tt", 0), "12/05/2015 09:08:07 PM");
  // All three flags together override the process format. The HH in the text selects 24 hours, so
  // the tt and the blank before it vanish.
  EXPECT_EQ(formatted(t, "yyyy-MM-dd HH:mm:ss tt", 1 | 2 | 4), "2015-12-05 21:08:07");

  CTime::setFormatString("yyyy.MM/dd");
  EXPECT_EQ(CTime::getDateSeparator(), '.'); // '.' is tried first
  EXPECT_EQ(CTime::getDateOrder(), 0);
}

TEST(TimeTextDeathTest, FormatTextsWithoutAFullDateAreCallerErrors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe"); // a forked child would lack the library's threads
  EXPECT_DEATH(CTime::setFormatString("HH:mm:ss"), "Internal Program Error");
  // All three parts are present, but year, day, month is none of the three known orders.
  EXPECT_DEATH(CTime::setFormatString("yyyy-dd-MM"), "Internal Program Error");
  EXPECT_DEATH(CTime::setFormatString(static_cast<const char*>(nullptr)), "Internal Program Error");
  char buf[32];
  // Flag 2 asks for the order from the text, and this one has no date. The same kind of text
  // passes with flags 0, as "HH:mm tt" does above.
  EXPECT_DEATH(CTime(2015, 1, 1, 0, 0, 0).format(buf, "HH:mm", 2), "Internal Program Error");
}

// The numbers are taken in turn whatever stands between them, and the format says which is which.
// In the x row they read 0, 2015, 12, 5, 10, 20: year 0 clamps to 1970, month 2015 to 12, and the
// 30 is left over. On the twelve-hour clock 12 AM is hour 0 and 12 PM stays 12.
TEST_F(TimeText, ParsesSixNumbersInTheDateOrderOfTheFormat) {
  struct Case {
    const char* text;
    const char* format;
    const char* expected;
  } cases[] = {
      {"2015-12-05 10:20:30", "yyyy-MM-dd HH:mm:ss", "2015-12-05 10:20:30 w6"},
      {"12/05/2015 10:20:30 PM", "MM/dd/yyyy hh:mm:ss tt", "2015-12-05 22:20:30 w6"},
      {"12/05/2015 12:20:30 PM", "MM/dd/yyyy hh:mm:ss tt", "2015-12-05 12:20:30 w6"},
      {"12/05/2015 12:20:30 AM", "MM/dd/yyyy hh:mm:ss tt", "2015-12-05 00:20:30 w6"},
      {"05.12.2015 01:02:03", "dd.MM.yyyy HH:mm:ss", "2015-12-05 01:02:03 w6"},
      {"2015年12月5日 1时2分3秒", "yyyy-MM-dd HH:mm:ss", "2015-12-05 01:02:03 w6"},
      {"x2015-12-05 10:20:30", "yyyy-MM-dd HH:mm:ss", "1970-12-12 05:10:20 w6"}, // leading 0, then shifted
      {"2015-02-30 24:61:99", "yyyy-MM-dd HH:mm:ss", "2015-02-28 23:59:59 w6"},
      {"99999999999999999999-1-1 1:1:1", "yyyy-MM-dd HH:mm:ss", "2038-01-01 01:01:01 w5"},
  };
  for (const Case& c : cases) {
    CTime t;
    EXPECT_TRUE(t.parse(c.text, c.format, 0)) << c.text;
    EXPECT_EQ(fields(t), c.expected) << c.text;
  }
  CTime t;
  EXPECT_TRUE(t.parse("2015-12-05 10:20:30"));
  EXPECT_EQ(fields(t), "2015-12-05 10:20:30 w6");
}

TEST_F(TimeText, BadTextsZeroTheTimeAndSayWhy) {
  struct Case {
    const char* text;
    const char* format;
    const char* message;
  } cases[] = {
      {"2015-12-05 10:20", "yyyy-MM-dd HH:mm:ss", "CTime parser input information is not enough.\n"},
      {"", "yyyy-MM-dd HH:mm:ss", "CTime parser input information is not enough.\n"},
      {"12/05/2015 13:20:30 PM", "MM/dd/yyyy hh:mm:ss tt",
       "CTime parser input hour format is not accord with real value format.\n"},
      {"12/05/2015 10:20:30", "MM/dd/yyyy hh:mm:ss tt", "12 hours time point is unclear.\n"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // Starts from non-zero fields, so the zero sum below shows that the failed parse cleared them.
    CTime t(2020, 1, 1, 1, 1, 1);
    EXPECT_FALSE(t.parse(c.text, c.format, 0)) << c.text;
    EXPECT_EQ(t.year + t.month + t.day + t.hour + t.minute + t.second, 0) << c.text;
    std::smatch m;
    std::string all = log.all();
    // Source line, object address and thread number vary, so patterns match them; the dots of the
    // message are escaped to match only themselves.
    std::regex line(std::string("\\[Time\\.cpp:\\d+\\] this:0x[0-9a-f]+ tid:\\d+, ") +
                    std::regex_replace(std::string(c.message), std::regex("[.]"), "\\.") + "$");
    EXPECT_TRUE(std::regex_search(all, m, line)) << all;
    EXPECT_NE(all.find("error "), std::string::npos) << all;
  }
}

TEST_F(TimeText, FormatAndParseRoundTrip) {
  setZone("UTC0");
  std::mt19937 rng(7);
  std::uniform_int_distribution<int64_t> pick(0, 2145916799); // to 2037-12-31
  const char* formats[] = {"yyyy-MM-dd HH:mm:ss", "MM/dd/yyyy hh:mm:ss tt", "dd.MM.yyyy H:m:s"};
  for (int i = 0; i < 3000; ++i) {
    CTime t(pick(rng));
    for (const char* f : formats) {
      char buf[64];
      // With all three flags the text follows f alone, which is also what parse is given, so
      // process settings cannot make the two disagree.
      t.format(buf, f, 1 | 2 | 4);
      CTime back;
      ASSERT_TRUE(back.parse(buf, f)) << buf;
      ASSERT_EQ(back, t) << buf;
      // Checked apart, because == ignores the weekday.
      ASSERT_EQ(back.wday, t.wday) << buf;
    }
  }
}

namespace {
std::vector<CTime> g_written;
bool g_refuse = false;
// Stands in for the system call: it records the time and reports success unless g_refuse is set.
bool fakeWriter(const CTime& t) {
  g_written.push_back(t);
  return !g_refuse;
}
bool g_callbackResult = true;
int g_callbackCalls = 0;
bool fakeCallback(CTime) {
  ++g_callbackCalls;
  return g_callbackResult;
}

// Swaps in the fake writer and resets the recorded state, which is global and would otherwise
// carry over between tests. Afterwards the former writer returns and the callback is emptied.
class TimeClock : public ::testing::Test {
protected:
  void SetUp() override {
    g_written.clear();
    g_refuse = false;
    g_callbackResult = true;
    g_callbackCalls = 0;
    old_ = CTime::replaceSystemClockWriter(&fakeWriter);
  }
  void TearDown() override {
    CTime::replaceSystemClockWriter(old_);
    CTime::setCurrentTimeCallback(CTime::SetTimeCallback());
  }
  CTime::SystemClockWriter old_ = nullptr;
};
} // namespace

// The setter's range is narrower than that of CTime itself: earlier times become the start of
// 2000, later ones the start of 2038.
TEST_F(TimeClock, TheBuiltInSetterClampsToItsLimits) {
  CTime::setCurrentTime(CTime(1999, 6, 1, 0, 0, 0), 0);
  CTime::setCurrentTime(CTime(2038, 6, 1, 0, 0, 0), 0);
  CTime::setCurrentTime(CTime(2016, 2, 29, 1, 2, 3), 0);
  ASSERT_EQ(g_written.size(), 3u);
  EXPECT_EQ(fields(g_written[0]), "2000-01-01 00:00:00 w6");
  EXPECT_EQ(fields(g_written[1]), "2038-01-01 00:00:00 w5");
  EXPECT_EQ(fields(g_written[2]), "2016-02-29 01:02:03 w1");
}

TEST_F(TimeClock, AClockWithinTheToleranceIsLeftAlone) {
  LogCapture log;
  // Time passing between the query and the set only narrows the gap of three seconds, so a slow
  // run stays within the tolerance of five.
  CTime::setCurrentTime(CTime::queryCurrentTime() + 3, 5);
  EXPECT_TRUE(g_written.empty());
  EXPECT_EQ(log.all(), "");
  CTime::setCurrentTime(CTime::queryCurrentTime() + 60, 5);
  EXPECT_EQ(g_written.size(), 1u);
}

// The callback runs only after the writer has succeeded. A refused write gives 0x1000000e and logs
// nothing; a failed callback gives 0x1000000f and an error line.
TEST_F(TimeClock, OutcomesReachTheLastErrorAndTheLog) {
  struct Case {
    bool refuse;
    int callback; // -1 none, 0 fails, 1 succeeds
    bool result;
    int error;
    const char* line;
  } cases[] = {
      {false, -1, true, 0, "info  tid:\\d+ CTime::setCurrentTime\\(\\) success without callback function\n"},
      {false, 1, true, 0, "info  tid:\\d+ CTime::setCurrentTime\\(\\) successful\n"},
      {false, 0, false, 0x1000000f, "error tid:\\d+ CTime::setCurrentTime\\(\\)  callback function failed\n"},
      {true, 1, false, 0x1000000e, nullptr},
  };
  for (const Case& c : cases) {
    g_refuse = c.refuse;
    g_callbackResult = c.callback == 1;
    // Registering returns true for a real callback and false for an empty one, which removes it.
    EXPECT_EQ(CTime::setCurrentTimeCallback(c.callback < 0 ? CTime::SetTimeCallback()
                                                           : CTime::SetTimeCallback(&fakeCallback)),
              c.callback >= 0);
    g_callbackCalls = 0;
    LogCapture log;
    EXPECT_EQ(CTime::trySetCurrentTime(CTime(2020, 5, 6, 7, 8, 9), 0), c.result);
    EXPECT_EQ(Orvex::Infra::getLastError(), c.error);
    EXPECT_EQ(g_callbackCalls, (c.refuse || c.callback < 0) ? 0 : 1);
    std::string all = log.all();
    if (c.line) {
      EXPECT_TRUE(std::regex_search(all, std::regex(std::string(c.line) + "$"))) << all;
    } else {
      EXPECT_EQ(all, "");
    }
  }
}

// Both codes a failed set can leave are planted beforehand; the result must come from this call,
// not from the leftover error. Only the second call writes, hence one entry.
TEST_F(TimeClock, AStaleErrorDoesNotTurnASetIntoAFailure) {
  Orvex::Infra::setLastError(0x1000000e);
  // Skipped by the tolerance: nothing failed.
  EXPECT_TRUE(CTime::trySetCurrentTime(CTime::queryCurrentTime(), 5));
  Orvex::Infra::setLastError(0x1000000f);
  EXPECT_TRUE(CTime::trySetCurrentTime(CTime(2020, 5, 6, 7, 8, 9), 0));
  EXPECT_EQ(g_written.size(), 1u);
}

namespace {
std::vector<std::pair<CTime, int>> g_setterCalls;
void fakeSetter(const CTime& t, int tolerance) { g_setterCalls.emplace_back(t, tolerance); }
} // namespace

TEST_F(TimeClock, TheSetterCanBeReplaced) {
  CTime::TimeSetter old = CTime::replaceTimeSetter(CTime::TimeSetter(&fakeSetter));
  CTime::setCurrentTime(CTime(1990, 1, 1, 0, 0, 0), 7);
  // Put back before the assertions, so that a failing ASSERT cannot leave the fake setter in place
  // for later tests.
  CTime::TimeSetter mine = CTime::replaceTimeSetter(old);
  EXPECT_TRUE(mine == CTime::TimeSetter(&fakeSetter));
  ASSERT_EQ(g_setterCalls.size(), 1u);
  EXPECT_EQ(fields(g_setterCalls[0].first), "1990-01-01 00:00:00 w1"); // no clamping on the way in
  EXPECT_EQ(g_setterCalls[0].second, 7);
  // The replacement takes over entirely: neither the clamping nor the writer of the built-in
  // setter runs.
  EXPECT_TRUE(g_written.empty());
  CTime::setCurrentTime(CTime(2020, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(g_written.size(), 1u);
}

TEST(TimeNow, CurrentTimesAgreeWithTheCLibrary) {
  setZone("CST-8");
  // The C library's clock is read before and after, so a second ticking over in between cannot
  // fail the test.
  time_t before = time(nullptr);
  CTime local = CTime::queryCurrentTime();
  int64_t utc = CTime::queryCurrentUtcSeconds();
  time_t after = time(nullptr);
  EXPECT_GE(utc, before);
  EXPECT_LE(utc, after);
  EXPECT_GE(local.makeTime(), before);
  EXPECT_LE(local.makeTime(), after);
  EXPECT_EQ(local.wday, CTime(local.year, local.month, local.day, 0, 0, 0).wday);
}

TEST(TimeCounters, MillisecondsNeverGoBackAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<bool> backwards{false};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Each thread compares only its own successive readings, as readings of different threads
      // have no fixed order.
      uint64_t last = CTime::getCurrentMilliSecond();
      for (int n = 0; n < 200000; ++n) {
        uint64_t now = CTime::getCurrentMilliSecond();
        if (now < last) {
          backwards = true;
        }
        last = now;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_FALSE(backwards);
  // The order of these reads matters: each later one may only be equal or larger. Dividing rounds
  // down, so 1999 microseconds need at least 1 millisecond.
  uint64_t us = CTime::getMicroSecondCount();
  uint64_t ms = CTime::getCurrentMilliSecond();
  int64_t signedUs = CTime::getCurrentMicroSecond();
  EXPECT_LE(us / 1000, ms);
  EXPECT_GE(signedUs, int64_t(us));
  EXPECT_LT(ms, 24ull * 3600 * 1000); // counted from the program's start, not from boot
}
