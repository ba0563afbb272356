// Calendar time: CTime's format and parse against the C library's strftime and strptime.
#include "Infra/Time.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

using Orvex::Infra::CTime;

namespace {

const CTime kTime(2015, 12, 5, 9, 8, 7);
const char* const kText = "2015-12-05 09:08:07";

void BM_CTimeFormat(benchmark::State& state) {
  char buf[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(kTime.format(buf, "yyyy-MM-dd HH:mm:ss", 0));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CTimeFormat);

void BM_Strftime(benchmark::State& state) {
  char buf[64];
  tm fields{};
  fields.tm_year = 115;
  fields.tm_mon = 11;
  fields.tm_mday = 5;
  fields.tm_hour = 9;
  fields.tm_min = 8;
  fields.tm_sec = 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &fields));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Strftime);

void BM_CTimeFormatTwelveHour(benchmark::State& state) {
  char buf[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(kTime.format(buf, "MM/dd/yyyy hh:mm:ss tt", 7));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CTimeFormatTwelveHour);

void BM_StrftimeTwelveHour(benchmark::State& state) {
  char buf[64];
  tm fields{};
  fields.tm_year = 115;
  fields.tm_mon = 11;
  fields.tm_mday = 5;
  fields.tm_hour = 9;
  fields.tm_min = 8;
  fields.tm_sec = 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(strftime(buf, sizeof buf, "%m/%d/%Y %I:%M:%S %p", &fields));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StrftimeTwelveHour);

void BM_CTimeParse(benchmark::State& state) {
  CTime t;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.parse(kText, "yyyy-MM-dd HH:mm:ss", 0));
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_CTimeParse);

void BM_Strptime(benchmark::State& state) {
  tm fields{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(strptime(kText, "%Y-%m-%d %H:%M:%S", &fields));
    benchmark::DoNotOptimize(fields);
  }
}
BENCHMARK(BM_Strptime);

// Local fields to seconds since 1970: the conversion behind every log and record time.
void BM_CTimeMakeTime(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(kTime.makeTime());
  }
}
BENCHMARK(BM_CTimeMakeTime);

void BM_Mktime(benchmark::State& state) {
  for (auto _ : state) {
    tm fields{};
    fields.tm_year = 115;
    fields.tm_mon = 11;
    fields.tm_mday = 5;
    fields.tm_hour = 9;
    fields.tm_min = 8;
    fields.tm_sec = 7;
    fields.tm_isdst = -1;
    benchmark::DoNotOptimize(mktime(&fields));
  }
}
BENCHMARK(BM_Mktime);

void BM_CurrentMilliSecond(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(CTime::getCurrentMilliSecond());
  }
}
BENCHMARK(BM_CurrentMilliSecond);

} // namespace
