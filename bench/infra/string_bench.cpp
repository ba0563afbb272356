/*
 * Times copying and growing strings, flex_string against std::string. Each body is a template over
 * the string type, so both types go through the same source code, and the registrations at the end
 * pair them at equal lengths. The append loops start from an empty string in every iteration, so
 * growth and destruction are both timed.
 */
#include "Infra/String.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

typedef Orvex::Infra::flex_string<char> FString;

template <class S>
void copyString(benchmark::State& state) {
  const std::string source(static_cast<std::size_t>(state.range(0)), 'q');
  // Copies are taken from an S, which keeps the conversion from std::string out of the timed loop.
  const S s(source.c_str());
  for (auto _ : state) {
    S copy(s);
    benchmark::DoNotOptimize(copy.data());
  }
}

// Appends one character at a time up to the given length.
template <class S>
void appendChars(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    S s;
    for (int i = 0; i < n; ++i) {
      s += 'x';
    }
    benchmark::DoNotOptimize(s.data());
  }
}

// Appends 16-character pieces up to about the given length.
template <class S>
void appendPieces(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const char piece[] = "0123456789abcdef";
  for (auto _ : state) {
    S s;
    // The length rounds up to a multiple of 16; 32 and 256 are exact, giving 2 and 16 appends.
    for (int i = 0; i < n; i += 16) {
      s.append(piece, 16);
    }
    benchmark::DoNotOptimize(s.data());
  }
}

} // namespace

BENCHMARK_TEMPLATE(copyString, FString)->Arg(8)->Arg(31)->Arg(32)->Arg(200);
BENCHMARK_TEMPLATE(copyString, std::string)->Arg(8)->Arg(31)->Arg(32)->Arg(200);
BENCHMARK_TEMPLATE(appendChars, FString)->Arg(31)->Arg(200);
BENCHMARK_TEMPLATE(appendChars, std::string)->Arg(31)->Arg(200);
BENCHMARK_TEMPLATE(appendPieces, FString)->Arg(32)->Arg(256);
BENCHMARK_TEMPLATE(appendPieces, std::string)->Arg(32)->Arg(256);
