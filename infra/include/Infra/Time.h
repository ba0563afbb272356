#ifndef ORVEX_INFRA_TIME_H
#define ORVEX_INFRA_TIME_H

#include <cstdint>

#include "Infra/Function.h"
#include "Infra/String.h"

namespace Orvex {
namespace Infra {

// Calendar time: a local date and time of day in separate fields (Gregorian, days counted from
// 1 January 1970). Dates are held to 1970..2038 whenever they are converted or normalised.
class CTime {
public:
  // Sets the system clock to a time (tolerance in seconds: a clock already that close is left alone).
  typedef TFunction2<void, const CTime&, int> TimeSetter;
  // Told about every successful clock set; false marks the set as failed.
  typedef TFunction1<bool, CTime> SetTimeCallback;
  // The platform step of the built-in setter: sets the local clock, false when refused.
  typedef bool (*SystemClockWriter)(const CTime& localTime);

  // Last errors left by the clock setter.
  enum : int { errorClockRefused = 0x1000000e, errorClockCallback = 0x1000000f };

  // format() flags.
  enum : int {
    fmtKeepSeparators = 1, // keep '-', '.', '/' of the format as written
    fmtOrderFromFormat = 2, // take the order of the date parts from the format
    fmtTwelveHourFromFormat = 4 // twelve-hour mode when the format holds an 'h'
  };

  CTime() = default;
  CTime(int year, int month, int day, int hour, int minute, int second);
  // The local calendar time of seconds since 1970 (UTC).
  explicit CTime(int64_t seconds);

  static CTime queryCurrentTime();
  static int64_t queryCurrentUtcSeconds();

  // Seconds since 1970 (UTC) of this local time; the fields themselves are left as they are.
  int64_t makeTime() const;
  void breakTime(int64_t seconds);
  void normalizeFields();

  // Arithmetic works on the calendar fields alone (no time-zone bias).
  CTime operator+(int64_t seconds) const;
  CTime operator-(int64_t seconds) const;
  CTime& operator+=(int64_t seconds);
  CTime& operator-=(int64_t seconds);
  int64_t operator-(const CTime& other) const;

  // The weekday takes no part in comparisons.
  bool operator==(const CTime& other) const;
  bool operator!=(const CTime& other) const { return !(*this == other); }
  bool operator<(const CTime& other) const;
  bool operator>(const CTime& other) const { return other < *this; }
  bool operator<=(const CTime& other) const { return !(other < *this); }
  bool operator>=(const CTime& other) const { return !(*this < other); }

  // Writes the time into buf (which the caller sizes) and returns the length written.
  // A null format uses the process-wide format text.
  int format(char* buf, const char* format = nullptr, int flags = 0) const;
  // Reads six numbers from text in the date order of format (null: the process-wide format).
  // On a bad text the fields are zeroed, an error is logged and false returned.
  bool parse(const char* text, const char* format = nullptr, int unused = 0);

  // The process-wide format text and the settings derived from it. A text without a separator
  // ('.', '/', '-') or without a full date in one of the orders y-M-d, M-d-y, d-M-y is a caller error.
  static void setFormatString(const char* format);
  static void setFormatString(const flex_string<char>& format);
  static flex_string<char> getFormatString();
  static int getDateOrder(); // 0 year-month-day, 1 month-day-year, 2 day-month-year
  static bool isTwelveHour();
  static char getDateSeparator();

  // The clock: setCurrentTime goes through the installed setter; trySetCurrentTime tells whether
  // that set worked (by the setter's last error).
  static void setCurrentTime(const CTime& time, int tolerance);
  static bool trySetCurrentTime(const CTime& time, int tolerance);
  static TimeSetter replaceTimeSetter(const TimeSetter& setter);
  static bool setCurrentTimeCallback(const SetTimeCallback& callback);
  // The platform step of the built-in setter (the system clock needs privileges); returns the old one.
  static SystemClockWriter replaceSystemClockWriter(SystemClockWriter writer);

  // Interval counters from the program's start on the monotonic clock.
  static uint64_t getCurrentMilliSecond(); // never less than an earlier result
  static uint64_t getMicroSecondCount();
  static int64_t getCurrentMicroSecond(); // the same count, signed, for interval arithmetic

  // From now on local conversions equal UTC conversions. Returns 0.
  static int disableTimeZone();

  int year = 0;
  int month = 0; // 1..12
  int day = 0; // 1..31
  int wday = 0; // 0 Sunday .. 6 Saturday, computed
  int hour = 0;
  int minute = 0;
  int second = 0;
};

} // namespace Infra
} // namespace Orvex

#endif
