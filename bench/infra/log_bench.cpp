#include "Infra/Log.h"

#include <benchmark/benchmark.h>

namespace {

void discard(const char*) {}

// The default level 3 drops info lines before any clock or formatting work.
void droppedLogInfo(benchmark::State& state) {
  Orvex::Infra::setLogLevel(3);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Orvex::Infra::logInfo("dropped %d %s\n", ++i, "text"));
  }
}

void droppedModulePrint(benchmark::State& state) {
  Orvex::Infra::setLogLevel(3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Orvex::Infra::logModulePrint(6, "Net", __FILE__, "f", __LINE__, "1", "dropped %d\n", 1));
  }
}

// For scale: a line that is printed, to a hook that throws it away.
void printedLineToHook(benchmark::State& state) {
  Orvex::Infra::setLogLevel(3);
  Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc(&discard));
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Orvex::Infra::logWarn("printed %d %s\n", ++i, "text"));
  }
  Orvex::Infra::setPrintHook(Orvex::Infra::PrintProc());
}

} // namespace

BENCHMARK(droppedLogInfo);
BENCHMARK(droppedLogInfo)->Threads(4);
BENCHMARK(droppedModulePrint);
BENCHMARK(printedLineToHook);
