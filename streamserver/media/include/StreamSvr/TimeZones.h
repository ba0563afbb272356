// The server's 33 fixed time zones. Kept with the media layer because recorded frame times are
// given in one of them and the packetisers below the RTSP layer turn them into UTC.
#ifndef ORVEX_STREAMSVR_TIMEZONES_H
#define ORVEX_STREAMSVR_TIMEZONES_H

#include <cstdint>

namespace Orvex {
namespace StreamApp {

struct TimeZoneEntry {
  int32_t index;  // its position
  int32_t offset; // seconds east of UTC
  char name[16];  // "GMT+08:00"
};

enum { timeZoneCount = 33 };
extern const TimeZoneEntry TimeZoneTable[timeZoneCount];

} // namespace StreamApp
} // namespace Orvex

#endif
