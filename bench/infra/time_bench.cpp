// Calendar time: CTime's format and parse against the C library's strftime and strptime.
#include "Infra/Time.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

using Orvex::Infra::CTime;

namespace {

// kTime, kText and sampleFields must name the same moment, or the paired benchmarks no longer do
// equal work.
const CTime kTime(2015, 12, 5, 9, 8, 7);
const char* const kText = "2015-12-05 09:08:07";

// The same instant as kTime, as the C library's broken-down fields.
tm sampleFields() {
  tm fields{};
  // tm counts years from 1900 and months from 0, so 2015 is stored as 115 and December as 11.
  fields.tm_year = 115;
  fields.tm_mon = 11;
  fields.tm_mday = 5;
  fields.tm_hour = 9;
  fields.tm_min = 8;
  fields.tm_sec = 7;
  return fields;
}

void runCTimeFormat(benchmark::State& state, const char* pattern, int style) {
  char buf[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(kTime.format(buf, pattern, style));
    // Only the return value goes to DoNotOptimize; the clobber makes the characters written to buf
    // count as used too.
    benchmark::ClobberMemory();
  }
}

void runStrftime(benchmark::State& state, const char* pattern) {
  char buf[64];
  // Filled once before the loop, so that only strftime is timed.
  const tm fields = sampleFields();
  for (auto _ : state) {
    benchmark::DoNotOptimize(strftime(buf, sizeof buf, pattern, &fields));
    benchmark::ClobberMemory();
  }
}

void BM_CTimeFormat(benchmark::State& state) { runCTimeFormat(state, "yyyy-MM-dd HH:mm:ss", 0); }
BENCHMARK(BM_CTimeFormat);

void BM_Strftime(benchmark::State& state) { runStrftime(state, "%Y-%m-%d %H:%M:%S"); }
BENCHMARK(BM_Strftime);

void BM_CTimeFormatTwelveHour(benchmark::State& state) { runCTimeFormat(state, "MM/dd/yyyy hh:mm:ss tt", 7); }
BENCHMARK(BM_CTimeFormatTwelveHour);

void BM_StrftimeTwelveHour(benchmark::State& state) { runStrftime(state, "%m/%d/%Y %I:%M:%S %p"); }
BENCHMARK(BM_StrftimeTwelveHour);

void BM_CTimeParse(benchmark::State& state) {
  // One object is parsed into again and again, which leaves its construction out of the timing.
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
    // mktime normalizes its argument and fills in tm_isdst and the weekday, so the fields are
    // rebuilt each time; otherwise later iterations would start from the first call's result. The
    // cost of refilling them is part of the measured time.
    tm fields = sampleFields();
    // A negative value makes mktime work out from the time zone whether daylight saving applies.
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
