#include "Infra/Time.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <unistd.h>

#include "Infra/Assert.h"
#include "Infra/Error.h"
#include "Infra/Log.h"

namespace Orvex {
namespace Infra {

namespace {

const char* fileName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

#define CTIME_LOG_ERROR(text) \
  logError("[%s:%d] this:%p tid:%d, " text, fileName(__FILE__), __LINE__, (void*)this, (int)gettid())

const int kDaysOfMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
const int kMinYear = 1970;
const int kMaxYear = 2038;

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// ---- process-wide state ------------------------------------------------------------------------

struct FormatSettings {
  std::mutex lock;
  std::string text = "yyyy-MM-dd HH:mm:ss";
};

FormatSettings& formatSettings() {
  static FormatSettings* settings = new FormatSettings; // lives to the very end of the process
  return *settings;
}

// Read on every format(); written only by setFormatString.
std::atomic<int> g_dateOrder{0};
std::atomic<bool> g_twelveHour{false};
std::atomic<char> g_separator{'-'};
std::atomic<bool> g_timeZone{true};
std::atomic<uint64_t> g_lastMilliSecond{0};

int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t counterBase() {
  static const int64_t base = monotonicNanos();
  return base;
}
// Taken while the program starts, before its own code runs.
[[maybe_unused]] const int64_t g_counterBaseAtStart = counterBase();

bool systemClockWriter(const CTime& t);

struct ClockState {
  std::mutex lock;
  CTime::TimeSetter setter;
  CTime::SetTimeCallback callback;
  CTime::SystemClockWriter writer = &systemClockWriter;
};

void builtinTimeSetter(const CTime& time, int tolerance);

ClockState& clockState() {
  static ClockState* state = [] {
    ClockState* s = new ClockState;
    s->setter = CTime::TimeSetter(&builtinTimeSetter);
    return s;
  }();
  return *state;
}

// UTC minus local time in seconds, daylight saving left out (as the C library's time-zone offset).
long timeZoneBias() {
  if (!g_timeZone.load(std::memory_order_relaxed)) {
    return 0;
  }
  static const bool once = (tzset(), true);
  (void)once;
  return timezone;
}

// ---- calendar rules ----------------------------------------------------------------------------

void clampDate(int& year, int& month, int& day) {
  if (year < kMinYear) {
    year = kMinYear;
  } else if (year > kMaxYear) {
    year = kMaxYear;
  }
  if (month < 1) {
    month = 1;
  } else if (month > 12) {
    month = 12;
  }
  if (day < 1) {
    day = 1;
  } else if (day > kDaysOfMonth[month - 1] && !(month == 2 && day == 29 && isLeap(year))) {
    day = kDaysOfMonth[month - 1];
  }
}

void clampTime(int& hour, int& minute, int& second) {
  if (hour < 0) {
    hour = 0;
  } else if (hour > 23) {
    hour = 23;
    minute = 59;
    second = 59;
  }
  if (minute < 0) {
    minute = 0;
  } else if (minute > 59) {
    minute = 59;
  }
  if (second < 0) {
    second = 0;
  } else if (second > 59) {
    second = 59;
  }
}

// Of a clamped date; the (year - 1968) / 4 term counts the leap days from 1970 on in that range.
int64_t daysSince1970(int year, int month, int day) {
  int64_t days = int64_t(year) * 365 + kDaysBefore[month - 1] + (year - 1968) / 4 + day - 719051;
  if (isLeap(year) && month <= 2) {
    --days;
  }
  return days;
}

int weekdayOf(int year, int month, int day) {
  if (month < 1 || month > 12) {
    return 0;
  }
  int w = kDaysBefore[month - 1] + (year - 1968) / 4 + year + day - 1967;
  if (isLeap(year) && month <= 2) {
    --w;
  }
  w %= 7;
  return w < 0 ? w + 7 : w;
}

void dateOfDays(int64_t days, int& year, int& month, int& day) {
  int64_t y = 1970 + days / 365;
  int64_t rem = days % 365;
  int64_t leapDays = (y - 1969) / 4;
  if (rem < leapDays) {
    --y;
    rem += isLeap(int(y)) ? 366 : 365;
  }
  rem -= leapDays;
  // Counts before 1970 are no calendar dates of this system; walk them back so the month walk
  // below always sees a day of the year.
  while (rem < 0) {
    --y;
    rem += isLeap(int(y)) ? 366 : 365;
  }
  bool leap = isLeap(int(y));
  int m = 0;
  if (leap && rem == 59) {
    m = 2;
    rem = 28;
  } else {
    if (leap && rem > 59) {
      --rem;
    }
    m = 12;
    while (m > 1 && rem < kDaysBefore[m - 1]) {
      --m;
    }
    rem -= kDaysBefore[m - 1];
  }
  year = int(y);
  month = m;
  day = int(rem) + 1;
}

int64_t fieldsToSeconds(int year, int month, int day, int hour, int minute, int second) {
  clampDate(year, month, day);
  clampTime(hour, minute, second);
  return daysSince1970(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

void secondsToFields(int64_t seconds, CTime& t) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  dateOfDays(days, t.year, t.month, t.day);
  t.hour = int(rest / 3600);
  t.minute = int(rest / 60 % 60);
  t.second = int(rest % 60);
  t.wday = weekdayOf(t.year, t.month, t.day);
}

int64_t utcSeconds(const CTime& t) { return fieldsToSeconds(t.year, t.month, t.day, t.hour, t.minute, t.second); }

// ---- text helpers ------------------------------------------------------------------------------

// Position of the first c, or the length (behind the end) when missing.
size_t firstOf(const char* text, char c) {
  const char* p = std::strchr(text, c);
  return p ? size_t(p - text) : std::strlen(text);
}

// 0 y-M-d, 1 M-d-y, 2 d-M-y, -1 any other arrangement.
int dateOrderOf(const char* format) {
  size_t y = firstOf(format, 'y');
  size_t m = firstOf(format, 'M');
  size_t d = firstOf(format, 'd');
  if (y < m && m < d) {
    return 0;
  }
  if (m < d && d < y) {
    return 1;
  }
  if (d < m && m < y) {
    return 2;
  }
  return -1;
}

char digit(int v) { return char('0' + (v < 0 ? -v : v) % 10); }

// Two digits when wide or the value needs them, else one.
void putNumber(char* out, size_t& n, int value, bool wide) {
  if (wide || value >= 10) {
    out[n++] = digit(value / 10);
  }
  out[n++] = digit(value);
}

struct DateText {
  char text[5];
  int size;
};

DateText dateText(int value, int letters, bool isYear) {
  DateText t{{0}, 0};
  if (letters == 0) {
    return t;
  }
  if (isYear) {
    if (letters >= 3) {
      t.text[t.size++] = digit(value / 1000);
      t.text[t.size++] = digit(value / 100);
    }
    t.text[t.size++] = digit(value / 10);
    t.text[t.size++] = digit(value);
    return t;
  }
  if (value >= 10 || letters >= 2) {
    t.text[t.size++] = digit(value / 10);
  }
  t.text[t.size++] = digit(value);
  return t;
}

void applyFormat(const char* format) {
  ORVEX_ASSERT(std::strchr(format, '.') || std::strchr(format, '/') || std::strchr(format, '-'));
  int order = dateOrderOf(format);
  ORVEX_ASSERT(order >= 0);
  char separator = std::strchr(format, '.') ? '.' : std::strchr(format, '/') ? '/' : '-';
  {
    FormatSettings& s = formatSettings();
    std::lock_guard<std::mutex> guard(s.lock);
    s.text = format;
  }
  g_separator.store(separator, std::memory_order_relaxed);
  g_twelveHour.store(std::strchr(format, 'h') != nullptr, std::memory_order_relaxed);
  g_dateOrder.store(order, std::memory_order_relaxed);
}

// ---- the clock ---------------------------------------------------------------------------------

bool systemClockWriter(const CTime& t) {
  tm fields{};
  fields.tm_year = t.year - 1900;
  fields.tm_mon = t.month - 1;
  fields.tm_mday = t.day;
  fields.tm_hour = t.hour;
  fields.tm_min = t.minute;
  fields.tm_sec = t.second;
  fields.tm_isdst = -1;
  time_t seconds = mktime(&fields);
  if (seconds == time_t(-1)) {
    return false;
  }
  timespec ts{seconds, 0};
  return clock_settime(CLOCK_REALTIME, &ts) == 0;
}

void builtinTimeSetter(const CTime& requested, int tolerance) {
  static const CTime earliest(2000, 1, 1, 0, 0, 0);
  static const CTime latest(2038, 1, 1, 0, 0, 0);
  CTime time = requested;
  if (time < earliest) {
    time = earliest;
  }
  if (latest < time) {
    time = latest;
  }
  if (tolerance != 0) {
    CTime now = CTime::queryCurrentTime();
    int64_t diff = now.makeTime() - time.makeTime();
    if (diff <= tolerance && diff >= -int64_t(tolerance)) {
      return;
    }
  }
  ClockState& state = clockState();
  CTime::SystemClockWriter writer;
  CTime::SetTimeCallback callback;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    writer = state.writer;
    callback = state.callback;
  }
  if (!writer(time)) {
    setLastError(CTime::errorClockRefused);
    return;
  }
  if (callback.empty()) {
    logInfo("CTime::setCurrentTime() success without callback function\n");
  } else if (callback(time)) {
    logInfo("CTime::setCurrentTime() successful\n");
  } else {
    logError("CTime::setCurrentTime()  callback function failed\n");
    setLastError(CTime::errorClockCallback);
  }
}

} // namespace

// ---- CTime -------------------------------------------------------------------------------------

CTime::CTime(int year_, int month_, int day_, int hour_, int minute_, int second_)
    : year(year_), month(month_), day(day_), hour(hour_), minute(minute_), second(second_) {
  normalizeFields();
}

CTime::CTime(int64_t seconds) { breakTime(seconds); }

CTime CTime::queryCurrentTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t seconds = ts.tv_sec;
  tm fields{};
  localtime_r(&seconds, &fields);
  return CTime(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
               fields.tm_sec);
}

int64_t CTime::queryCurrentUtcSeconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t seconds = ts.tv_sec;
  tm fields{};
  gmtime_r(&seconds, &fields);
  return fieldsToSeconds(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                         fields.tm_sec);
}

int64_t CTime::makeTime() const { return utcSeconds(*this) + timeZoneBias(); }

void CTime::breakTime(int64_t seconds) { secondsToFields(seconds - timeZoneBias(), *this); }

void CTime::normalizeFields() {
  clampDate(year, month, day);
  wday = weekdayOf(year, month, day);
  clampTime(hour, minute, second);
}

CTime CTime::operator+(int64_t seconds) const {
  CTime t;
  secondsToFields(utcSeconds(*this) + seconds, t);
  return t;
}

CTime CTime::operator-(int64_t seconds) const { return *this + (-seconds); }

CTime& CTime::operator+=(int64_t seconds) { return *this = *this + seconds; }

CTime& CTime::operator-=(int64_t seconds) { return *this = *this - seconds; }

int64_t CTime::operator-(const CTime& other) const { return utcSeconds(*this) - utcSeconds(other); }

bool CTime::operator==(const CTime& o) const {
  return year == o.year && month == o.month && day == o.day && hour == o.hour && minute == o.minute &&
         second == o.second;
}

bool CTime::operator<(const CTime& o) const {
  if (year != o.year) {
    return year < o.year;
  }
  if (month != o.month) {
    return month < o.month;
  }
  if (day != o.day) {
    return day < o.day;
  }
  if (hour != o.hour) {
    return hour < o.hour;
  }
  if (minute != o.minute) {
    return minute < o.minute;
  }
  return second < o.second;
}

int CTime::format(char* buf, const char* fmt, int flags) const {
  ORVEX_ASSERT(buf != nullptr);
  std::string process;
  if (!fmt) {
    process = getFormatString().c_str();
    fmt = process.c_str();
  }

  int ys = 0, ms = 0, ds = 0;
  for (const char* p = fmt; *p; ++p) {
    ys += *p == 'y';
    ms += *p == 'M';
    ds += *p == 'd';
  }
  DateText texts[3];
  DateText y = dateText(year, ys, true);
  DateText m = dateText(month, ms, false);
  DateText d = dateText(day, ds, false);
  int order = (flags & fmtOrderFromFormat) ? dateOrderOf(fmt) : g_dateOrder.load(std::memory_order_relaxed);
  ORVEX_ASSERT(order >= 0 && order <= 2);
  if (order == 0) {
    texts[0] = y, texts[1] = m, texts[2] = d;
  } else if (order == 1) {
    texts[0] = m, texts[1] = d, texts[2] = y;
  } else {
    texts[0] = d, texts[1] = m, texts[2] = y;
  }
  if (texts[0].size == 0) {
    texts[0] = texts[1];
    texts[1] = texts[2];
  } else if (texts[1].size == 0) {
    texts[1] = texts[2];
  }

  bool twelve = (flags & fmtTwelveHourFromFormat) ? std::strchr(fmt, 'h') != nullptr
                                                  : g_twelveHour.load(std::memory_order_relaxed);
  int shownHour = hour;
  if (twelve) {
    if (hour >= 13 && hour <= 23) {
      shownHour = hour - 12;
    } else if (hour == 0) {
      shownHour = 12;
    }
  }
  char separator = g_separator.load(std::memory_order_relaxed);

  char* out = buf;
  size_t n = 0;
  int dateRun = 0;
  for (const char* p = fmt; *p;) {
    char c = *p;
    if (c == '-' || c == '.' || c == '/') {
      out[n++] = (flags & fmtKeepSeparators) ? c : separator;
      ++p;
      continue;
    }
    const char* start = p;
    if (c == 'H' || c == 'h') {
      while (*p == 'H' || *p == 'h') {
        ++p;
      }
      putNumber(out, n, shownHour, p - start > 1);
      continue;
    }
    if (c == 'y' || c == 'M' || c == 'd' || c == 'm' || c == 's' || c == 't') {
      while (*p == c) {
        ++p;
      }
      if (c == 'm') {
        putNumber(out, n, minute, p - start > 1);
      } else if (c == 's') {
        putNumber(out, n, second, p - start > 1);
      } else if (c == 't') {
        if (twelve) {
          out[n++] = hour < 12 ? 'A' : 'P';
          out[n++] = 'M';
        } else {
          while (n > 0 && out[n - 1] == ' ') {
            --n;
          }
        }
      } else if (dateRun < 3) {
        std::memcpy(out + n, texts[dateRun].text, size_t(texts[dateRun].size));
        n += size_t(texts[dateRun].size);
        ++dateRun;
      }
      continue;
    }
    out[n++] = c;
    ++p;
  }
  out[n] = '\0';
  return int(n);
}

bool CTime::parse(const char* text, const char* fmt, int) {
  std::string process;
  if (!fmt) {
    process = getFormatString().c_str();
    fmt = process.c_str();
  }
  if (!text) {
    text = "";
  }
  int numbers[6] = {0, 0, 0, 0, 0, 0};
  int count = 0;
  for (const char* p = text; *p && count < 6;) {
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (value < 100000000) { // a longer run of digits is no field of a time; keep it bounded
        value = value * 10 + (*p - '0');
      }
    }
    numbers[count++] = int(value);
    while (*p && !(*p >= '0' && *p <= '9')) {
      ++p;
    }
  }

  switch (dateOrderOf(fmt)) {
  case 0:
    year = numbers[0], month = numbers[1], day = numbers[2];
    break;
  case 1:
    month = numbers[0], day = numbers[1], year = numbers[2];
    break;
  case 2:
    day = numbers[0], month = numbers[1], year = numbers[2];
    break;
  default:
    break;
  }
  hour = numbers[3];
  minute = numbers[4];
  second = numbers[5];

  bool ok = true;
  if (count < 6) {
    CTIME_LOG_ERROR("CTime parser input information is not enough.\n");
    ok = false;
  } else if (std::strchr(fmt, 'h')) {
    if (hour > 12) {
      CTIME_LOG_ERROR("CTime parser input hour format is not accord with real value format.\n");
      ok = false;
    } else if (std::strstr(text, "PM")) {
      if (hour != 12) {
        hour += 12;
      }
    } else if (std::strstr(text, "AM")) {
      if (hour == 12) {
        hour = 0;
      }
    } else {
      CTIME_LOG_ERROR("12 hours time point is unclear.\n");
      ok = false;
    }
  }
  if (!ok) {
    year = month = day = hour = minute = second = 0;
    return false;
  }
  normalizeFields();
  return true;
}

void CTime::setFormatString(const char* fmt) { applyFormat(fmt ? fmt : ""); }

void CTime::setFormatString(const flex_string<char>& fmt) { applyFormat(fmt.c_str()); }

flex_string<char> CTime::getFormatString() {
  FormatSettings& s = formatSettings();
  std::lock_guard<std::mutex> guard(s.lock);
  return flex_string<char>(s.text.data(), s.text.size());
}

int CTime::getDateOrder() { return g_dateOrder.load(std::memory_order_relaxed); }

bool CTime::isTwelveHour() { return g_twelveHour.load(std::memory_order_relaxed); }

char CTime::getDateSeparator() { return g_separator.load(std::memory_order_relaxed); }

void CTime::setCurrentTime(const CTime& time, int tolerance) {
  TimeSetter setter;
  {
    ClockState& state = clockState();
    std::lock_guard<std::mutex> guard(state.lock);
    setter = state.setter;
  }
  if (!setter.empty()) {
    setter(time, tolerance);
  }
}

bool CTime::trySetCurrentTime(const CTime& time, int tolerance) {
  // A code left by an earlier call must not turn this set into a failure.
  setLastError(0);
  setCurrentTime(time, tolerance);
  int error = getLastError();
  return error != errorClockRefused && error != errorClockCallback;
}

CTime::TimeSetter CTime::replaceTimeSetter(const TimeSetter& setter) {
  ClockState& state = clockState();
  std::lock_guard<std::mutex> guard(state.lock);
  TimeSetter old = state.setter;
  state.setter = setter;
  return old;
}

bool CTime::setCurrentTimeCallback(const SetTimeCallback& callback) {
  ClockState& state = clockState();
  std::lock_guard<std::mutex> guard(state.lock);
  state.callback = callback;
  return !state.callback.empty();
}

CTime::SystemClockWriter CTime::replaceSystemClockWriter(SystemClockWriter writer) {
  ClockState& state = clockState();
  std::lock_guard<std::mutex> guard(state.lock);
  SystemClockWriter old = state.writer;
  state.writer = writer ? writer : &systemClockWriter;
  return old;
}

uint64_t CTime::getMicroSecondCount() { return uint64_t(monotonicNanos() - counterBase()) / 1000; }

int64_t CTime::getCurrentMicroSecond() { return int64_t(getMicroSecondCount()); }

uint64_t CTime::getCurrentMilliSecond() {
  uint64_t now = getMicroSecondCount() / 1000;
  uint64_t last = g_lastMilliSecond.load(std::memory_order_relaxed);
  while (now > last) {
    if (g_lastMilliSecond.compare_exchange_weak(last, now, std::memory_order_relaxed)) {
      return now;
    }
  }
  return last;
}

int CTime::disableTimeZone() {
  g_timeZone.store(false, std::memory_order_relaxed);
  return 0;
}

} // namespace Infra
} // namespace Orvex
