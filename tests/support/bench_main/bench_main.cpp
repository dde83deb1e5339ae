// The main of every benchmark program: Google Benchmark's own, then the end-of-run work.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/bench_main/end_of_run.h"

namespace kova::bench {

namespace {

// Built on first call, as is the list below, so work can be added even from another file's static
// initializer, before main begins.
std::mutex& workMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::function<void()>>& endOfRun() {
    static std::vector<std::function<void()>> work;
    return work;
}

// Takes one item per round and releases the lock before running it. The mutex is not recursive, so
// work that itself calls atEndOfRun would otherwise deadlock; what it adds is picked up in the
// next round.
void runEndOfRun() {
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard<std::mutex> lock(workMutex());
            if (endOfRun().empty()) return;
            next = std::move(endOfRun().back());
            endOfRun().pop_back();
        }
        next();
    }
}

}  // namespace

void atEndOfRun(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(workMutex());
    endOfRun().push_back(std::move(work));
}

std::string temporaryFolderOfRun() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kova-bench-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create the run's temporary folder");
    // The copy is taken after mkdtemp has replaced the X's in place, so it holds the real folder
    // name.
    atEndOfRun([pattern] {
        std::error_code ignored;
        // The error_code form keeps a failed removal from throwing out of the end-of-run loop.
        std::filesystem::remove_all(pattern, ignored);
    });
    ::setenv("TMPDIR", pattern.c_str(), 1);
    return pattern;
}

}  // namespace kova::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    kova::bench::runEndOfRun();
    benchmark::Shutdown();
    return 0;
}
