// The 33 fixed time zones of the server and the conversion of calendar times between UTC and one
// of them. Calendar fields are taken as they stand: the host's own time zone plays no part.
#ifndef ORVEX_STREAMAPP_TIMECOVERT_H
#define ORVEX_STREAMAPP_TIMECOVERT_H

#include "Infra/Time.h"
#include "StreamSvr/TimeZones.h"

#include <cstdint>

namespace Orvex {
namespace StreamApp {

struct ZoneTimeRecord {
  int32_t year = 0;
  int32_t month = 0; // 1..12
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  int32_t reserved = 0; // always 0
};

// All return 0, or -1 with "Time Zone Error!\n" for an index outside 0..32.
namespace TimeCovert {
// A year of 0 gives the UTC origin, 1970-01-01 00:00:00.
int utcToZoneTime(int index, int year, int month, int day, int hour, int minute, int second, Infra::CTime& out);
int utcToZoneTime(int index, int year, int month, int day, int hour, int minute, int second, ZoneTimeRecord& out);
// The UTC origin itself is returned unchanged.
int zoneTimeToUtc(const Infra::CTime& zoneTime, int index, ZoneTimeRecord& out);
int zoneTimeToUtc(int index, int year, int month, int day, int hour, int minute, int second, ZoneTimeRecord& out);
} // namespace TimeCovert

} // namespace StreamApp
} // namespace Orvex

#endif
