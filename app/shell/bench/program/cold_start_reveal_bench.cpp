// A cold start of KOVA with the demo page until its window is uncloaked: what the user waits
// for between the double-click and a painted window. Each round is a fresh world (not timed);
// the window is cloaked from its creation until the page has painted, and the round ends
// when another process reads it uncloaked, as a screen would show it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "app/shell/tests/program/installed_program.h"
#include "kova/platform/windows/dwm.h"
#include "tests/support/bench_short_pass.h"

namespace {

namespace p = kova::platform;

// -1 while the window cannot be read, else whether it is cloaked.
int cloakState(unsigned long window) {
    p::DWORD value = 0;
    const auto hwnd = reinterpret_cast<p::HWND>(static_cast<std::uintptr_t>(window));
    if (p::DwmGetWindowAttribute(hwnd, p::DWMWA_CLOAKED, &value, sizeof value) != p::S_OK) return -1;
    return value != 0 ? 1 : 0;
}

void ColdStartUntilTheWindowIsUncloaked(benchmark::State& state) {
    if (!kova::test::ensureManagedDesktop(false)) {
        state.SkipWithError("no display with a window manager");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto world = std::make_unique<kova::test::SimWorld>();
        kova::test::InstalledProgram program(*world, "sim/ui_demo");
        state.ResumeTiming();
        auto kova = program.start();
        bool seenCloaked = false;
        bool revealed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // Polls every 2 ms; a window seen uncloaked before it was ever cloaked is not the reveal.
        while (!revealed && std::chrono::steady_clock::now() < deadline) {
            for (const unsigned long window : kova::test::windowsNamed("KOVA", kova->pid())) {
                const int cloak = cloakState(window);
                if (cloak == 1) seenCloaked = true;
                if (cloak == 0 && seenCloaked) revealed = true;
            }
            if (!revealed) ::usleep(2000);
        }
        state.PauseTiming();
        kova->kill(SIGKILL);
        kova->wait(10000);
        kova.reset();
        world.reset();
        if (!revealed) {
            state.SkipWithError(seenCloaked ? "the window stayed cloaked for 15 s" : "no cloaked KOVA window was seen");
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(ColdStartUntilTheWindowIsUncloaked)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(5))->UseRealTime();

}  // namespace
