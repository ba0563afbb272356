#include "StreamApp/TimeCovert.h"

#include "StreamApp/RtspLog.h"

namespace Orvex {
namespace StreamApp {

using StreamSvr::CModuleLog;

const TimeZoneEntry TimeZoneTable[timeZoneCount] = {
    {0, 0, "GMT+00:00"},       {1, 3600, "GMT+01:00"},    {2, 7200, "GMT+02:00"},    {3, 10800, "GMT+03:00"},
    {4, 12600, "GMT+03:30"},   {5, 14400, "GMT+04:00"},   {6, 16200, "GMT+04:30"},   {7, 18000, "GMT+05:00"},
    {8, 19800, "GMT+05:30"},   {9, 20700, "GMT+05:45"},   {10, 21600, "GMT+06:00"},  {11, 23400, "GMT+06:30"},
    {12, 25200, "GMT+07:00"},  {13, 28800, "GMT+08:00"},  {14, 32400, "GMT+09:00"},  {15, 34200, "GMT+09:30"},
    {16, 36000, "GMT+10:00"},  {17, 39600, "GMT+11:00"},  {18, 43200, "GMT+12:00"},  {19, 46800, "GMT+13:00"},
    {20, -3600, "GMT-01:00"},  {21, -7200, "GMT-02:00"},  {22, -10800, "GMT-03:00"}, {23, -12600, "GMT-03:30"},
    {24, -14400, "GMT-04:00"}, {25, -18000, "GMT-05:00"}, {26, -21600, "GMT-06:00"}, {27, -25200, "GMT-07:00"},
    {28, -28800, "GMT-08:00"}, {29, -32400, "GMT-09:00"}, {30, -36000, "GMT-10:00"}, {31, -39600, "GMT-11:00"},
    {32, -43200, "GMT-12:00"},
};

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
