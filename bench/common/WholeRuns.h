// Benchmarks of whole runs: one iteration a run, timed by the run itself, with the min and max
// of the runs beside their mean and median.
#pragma once

#include "HostSteal.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Runs from the environment variable, 5 when it is not set.
inline int wholeRuns(const char *variable)
{
    const char *r = std::getenv(variable);
    return r && std::atoi(r) > 0 ? std::atoi(r) : 5;
}

inline void configureWholeRuns(benchmark::internal::Benchmark *b, int runs)
{
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(runs);
    b->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
    b->ComputeStatistics("max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs the benchmarks the command line selects, then prints the summary of the whole runs and
// cleans up; the program's exit code. With shuffle, the runs of all cases are shuffled together
// unless the command line says otherwise: run one case's runs after another's and the machine's
// drift within a minute shows in their ratio.
inline int runWholeRunBenchmarks(int &argc, char **argv, void (*summary)(), void (*cleanUp)(), bool shuffle = true)
{
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char *> args(argv, argv + argc);
    if (shuffle)
        args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);  // a later flag of the caller's wins
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    const ProcessorTicks before = processorTicks();
    benchmark::RunSpecifiedBenchmarks();
    const double steal = stealPercentSince(before);
    benchmark::Shutdown();
    summary();
    if (steal >= 0)
        std::printf("the host's steal during the runs: %.1f %% of the machine's processor time\n", steal);
    cleanUp();
    return 0;
}
