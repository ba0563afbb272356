/*
 * Converts between seconds since 1970, local calendar fields and the 32-bit packed time, and does
 * arithmetic on packed times. Conversions from and to real moments go through the system's time
 * zone rules. Differences and additions instead turn the fields into a plain day count with 86400
 * seconds to each day, so they know nothing of zones or daylight saving.
 */
#include "buffer/qztime.h"

#include <ctime>

#include "buffer/qzbase.h"

namespace Vidrel {
namespace qzfs {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d)
{
    // The year is counted from March, which puts the leap day last. For 2000-03-01, era is 5 and
    // doe is 0, giving 5 * 146097 - 719468 = 11017 days.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int* year, int* month, int* day)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp + (mp < 10 ? 3 : -9);
    *year = int(yoe + era * 400 + (m <= 2));
    *month = int(m);
    *day = int(d);
}

// A packed 0 gets no special case here: month 0 and day 0 of 2000 come out as 1999-11-30.
int64_t civilSeconds(uint32_t packed)
{
    const QzTimeFields f = qz_unpack_time(packed);
    return daysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

} // namespace

uint32_t qz_pack_time(int year, int month, int day, int hour, int minute, int second)
{
    // Each field is masked to its width, not checked, so only the years 2000 to 2063 survive; 2064
    // would be stored as 2000.
    return uint32_t(second & 0x3F) | uint32_t(minute & 0x3F) << 6 | uint32_t(hour & 0x1F) << 12 |
           uint32_t(day & 0x1F) << 17 | uint32_t(month & 0x0F) << 22 | uint32_t((year - 2000) & 0x3F) << 26;
}

QzTimeFields qz_unpack_time(uint32_t packed)
{
    QzTimeFields f;
    f.second = int(packed & 0x3F);
    f.minute = int(packed >> 6 & 0x3F);
    f.hour = int(packed >> 12 & 0x1F);
    f.day = int(packed >> 17 & 0x1F);
    f.month = int(packed >> 22 & 0x0F);
    f.year = int(packed >> 26) + 2000;
    return f;
}

uint32_t qz_packed_from_seconds(int64_t seconds)
{
    const time_t t = time_t(seconds);
    struct tm tm;
    if (!::localtime_r(&t, &tm))
        return 0;
    return qz_pack_time(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void qz_packed_now(uint32_t* out)
{
    if (out)
        *out = qz_packed_from_seconds(qz_now_seconds());
}

int64_t qz_packed_to_time(uint32_t packed)
{
    if (packed == 0)
        return 0;
    const QzTimeFields f = qz_unpack_time(packed);
    struct tm tm = {};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    // A negative value lets mktime decide whether daylight saving applied at that local time.
    tm.tm_isdst = -1;
    return int64_t(::mktime(&tm));
}

int64_t qz_packed_diff(uint32_t a, uint32_t b) { return civilSeconds(a) - civilSeconds(b); }

uint32_t qz_packed_add(uint32_t packed, int64_t seconds)
{
    const int64_t total = civilSeconds(packed) + seconds;
    int64_t days = total / 86400;
    int64_t rest = total % 86400;
    // C++ division rounds toward zero, so a negative total is moved to the day before: -1 becomes
    // day -1 with 86399 seconds.
    if (rest < 0)
    {
        rest += 86400;
        --days;
    }
    int year, month, day;
    civilFromDays(days, &year, &month, &day);
    return qz_pack_time(year, month, day, int(rest / 3600), int(rest / 60 % 60), int(rest % 60));
}

} // namespace qzfs
} // namespace Vidrel
