// One log call costs a formatted write and two flushes: why nothing on the render path logs.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "engine/process/engine_log.h"

namespace {

// The log writes to the C stream `stdout`; the benchmark's report goes through std::cout,
// which keeps the original stream, so only the log lines are discarded.
class LogToNull {
public:
    LogToNull() { stdout = std::fopen("/dev/null", "w"); }
};

void BM_LogWideStampedLine(benchmark::State& state) {
    static LogToNull redirect;
    unsigned cable = 3;
    for (auto _ : state) {
        kova::logWide(u"[RT] cable %u period %lu frames, load %.2f%%\n", cable, 480u, 12.5);
    }
}
BENCHMARK(BM_LogWideStampedLine);

void BM_LogNarrowContinuation(benchmark::State& state) {
    static LogToNull redirect;
    kova::logNarrow("[Engine] start of a line ");
    for (auto _ : state) kova::logNarrow("%s", "more ");
}
BENCHMARK(BM_LogNarrowContinuation);

}  // namespace
