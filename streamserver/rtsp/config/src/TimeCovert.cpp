#include "StreamApp/TimeCovert.h"

#include "StreamApp/RtspLog.h"

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

namespace {

bool validIndex(int index) {
  if (index >= 0 && index < timeZoneCount) return true;
  STREAMAPP_LOG(CModuleLog::levelError, "Time Zone Error!\n");
  return false;
}

const Infra::CTime& utcOrigin() {
  static const Infra::CTime origin(1970, 1, 1, 0, 0, 0);
  return origin;
}

void toRecord(const Infra::CTime& t, ZoneTimeRecord& out) {
  out.year = t.year;
  out.month = t.month;
  out.day = t.day;
  out.hour = t.hour;
  out.minute = t.minute;
  out.second = t.second;
  out.reserved = 0;
}

} // namespace

namespace TimeCovert {

int utcToZoneTime(int index, int year, int month, int day, int hour, int minute, int second, Infra::CTime& out) {
  if (!validIndex(index)) return -1;
  if (year == 0) {
    out = utcOrigin();
    return 0;
  }
  out = Infra::CTime(year, month, day, hour, minute, second) + TimeZoneTable[index].offset;
  return 0;
}

int utcToZoneTime(int index, int year, int month, int day, int hour, int minute, int second, ZoneTimeRecord& out) {
  if (!validIndex(index)) return -1;
  Infra::CTime t;
  if (utcToZoneTime(index, year, month, day, hour, minute, second, t) != 0) {
    STREAMAPP_LOG(CModuleLog::levelError, "Time Covert Error!\n");
    return -1;
  }
  toRecord(t, out);
  return 0;
}

int zoneTimeToUtc(const Infra::CTime& zoneTime, int index, ZoneTimeRecord& out) {
  if (!validIndex(index)) return -1;
  Infra::CTime t(zoneTime.year, zoneTime.month, zoneTime.day, zoneTime.hour, zoneTime.minute, zoneTime.second);
  if (t - utcOrigin() != 0) t = t - TimeZoneTable[index].offset;
  toRecord(t, out);
  return 0;
}

int zoneTimeToUtc(int index, int year, int month, int day, int hour, int minute, int second, ZoneTimeRecord& out) {
  if (!validIndex(index)) return -1;
  return zoneTimeToUtc(Infra::CTime(year, month, day, hour, minute, second), index, out);
}

} // namespace TimeCovert
} // namespace StreamApp
} // namespace Orvex
