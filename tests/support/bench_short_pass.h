// The counts a benchmark case fixes for itself, or one short pass of it when the test run
// starts the program (KOVA_BENCH_SHORT set): there a benchmark is run to catch a crash, a failed
// check or a process left behind, and its figures are not read.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace kova::test {

inline bool benchShortPass() { return std::getenv("KOVA_BENCH_SHORT") != nullptr; }

inline benchmark::IterationCount benchIterations(benchmark::IterationCount n) { return benchShortPass() ? 1 : n; }

inline int benchRepetitions(int n) { return benchShortPass() ? 1 : n; }

inline double benchMinTime(double seconds) { return benchShortPass() ? 0.001 : seconds; }

}  // namespace kova::test
