// The packed time of the recorder disk: second in bits 0-5, minute 6-11, hour 12-16, day 17-21,
// month 22-25 and year - 2000 in 26-31; 0 is no time. Packed times order as unsigned numbers, and
// differences between them count seconds of calendar time.
#ifndef VIDREL_RECORDERDISK_QZTIME_H
#define VIDREL_RECORDERDISK_QZTIME_H

#include <cstdint>

namespace Vidrel {
namespace qzfs {

struct QzTimeFields
{
    int year, month, day, hour, minute, second;
};

uint32_t qz_pack_time(int year, int month, int day, int hour, int minute, int second);
QzTimeFields qz_unpack_time(uint32_t packed);

// Local calendar time of a moment given in seconds since 1970.
uint32_t qz_packed_from_seconds(int64_t seconds);
// Packed local time of now (the file system's clock).
void qz_packed_now(uint32_t* out);

// Seconds since 1970 of the packed local time (daylight saving as the system decides); 0 for 0.
int64_t qz_packed_to_time(uint32_t packed);

// a - b in seconds of calendar time.
int64_t qz_packed_diff(uint32_t a, uint32_t b);
// The packed time `seconds` later (or earlier).
uint32_t qz_packed_add(uint32_t packed, int64_t seconds);

} // namespace qzfs
} // namespace Vidrel

#endif
