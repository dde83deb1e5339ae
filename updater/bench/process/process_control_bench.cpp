// Finding the installed program among many processes: one snapshot and one image query each.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kova/platform/processes/toolhelp.h"
#include "tests/support/sim_world.h"
#include "updater/process/process_control.h"

namespace {

// About 300 processes besides the machine's own: sleeping children of this program.
void BM_FindProcessesByImage(benchmark::State& state) {
    kova::test::SimWorld world;
    std::vector<pid_t> children;
    for (int i = 0; i < 300; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
        if (pid > 0) children.push_back(pid);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(kova::updater::findProcessesByImage(u"C:\\Program Files\\KOVA\\KOVA.exe"));
    }
    for (const pid_t pid : children) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}
BENCHMARK(BM_FindProcessesByImage)->Unit(benchmark::kMillisecond);

}  // namespace
