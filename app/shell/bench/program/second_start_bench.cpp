// A second start of KOVA until the first copy's window is shown again: the user's double-click
// on the program while it sits minimised. The first copy runs throughout; each round
// minimises its window (not timed), starts the second copy and waits for the window.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "app/shell/tests/program/installed_program.h"
#include "kova/platform/windows/window_commands.h"
#include "tests/support/bench_short_pass.h"

namespace {

namespace p = kova::platform;

void SecondStartFrontsTheFirstWindow(benchmark::State& state) {
    if (!kova::test::ensureManagedDesktop(false)) {
        state.SkipWithError("no display with a window manager");
        return;
    }
    kova::test::SimWorld world;
    kova::test::InstalledProgram program(world);
    auto first = program.start();
    unsigned long window = 0;
    kova::test::waitUntil([&] {
        for (const unsigned long w : kova::test::windowsNamed("KOVA", first->pid()))
            if (kova::test::shownByWindowManager(w)) window = w;
        return window != 0;
    });
    if (window == 0) {
        state.SkipWithError("the first window did not show");
        return;
    }
    const auto hwnd = reinterpret_cast<p::HWND>(static_cast<std::uintptr_t>(window));
    for (auto _ : state) {
        state.PauseTiming();
        p::SendMessageW(hwnd, p::WM_SYSCOMMAND, p::SC_MINIMIZE, 0);
        kova::test::waitUntil([&] { return p::IsIconic(hwnd) != 0; });
        state.ResumeTiming();
        auto second = program.start();
        // Polls every 2 ms: the round's time is what a user waits for the window.
        while (!kova::test::shownByWindowManager(window)) ::usleep(2000);
        second->wait(30000);
    }
    first->kill(SIGKILL);
}
BENCHMARK(SecondStartFrontsTheFirstWindow)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(20))->UseRealTime();

}  // namespace
