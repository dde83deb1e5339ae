// Opening ZamComp's VST3 editor, from the request to its window mapped on the display: what
// the user waits for after pressing the page's editor button. The display is Xvfb with
// openbox, the owner another process's window; each round closes the editor (not timed).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/hosting/editors/editor.h"
#include "engine/hosting/editors/editor_host.h"
#include "engine/hosting/hosts/juce_host.h"
#include "tests/support/bench_short_pass.h"
#include "tests/support/owner_window.h"
#include "tests/support/percentile.h"
#include "tests/support/sim_world.h"
#include "tests/support/x_display.h"
#include "tests/support/zam_plugins.h"

// Last: its macros (None, Status, ...) would rewrite the headers above.
#include <X11/Xlib.h>

namespace kova {
namespace {

bool viewable(Display* display, std::uintptr_t window) {
    XWindowAttributes attributes{};
    // A window of 0 means there is none and is refused before Xlib is asked. IsViewable also
    // requires every ancestor to be mapped, so a mapped child of a hidden parent does not count.
    return window != 0 && XGetWindowAttributes(display, static_cast<Window>(window), &attributes) != 0 &&
           attributes.map_state == IsViewable;
}

void BM_OpenZamCompEditorUntilMapped(benchmark::State& state) {
    if (!test::XDisplay::shared().ok() || !test::ensureOpenbox()) {
        state.SkipWithError("no display with a window manager");
        return;
    }
    JuceHost& host = JuceHost::instance();
    if (!host.start()) {
        state.SkipWithError("the message thread did not start");
        return;
    }
    // A separate connection, used only to poll the window's state.
    Display* display = XOpenDisplay(test::XDisplay::shared().name().c_str());
    test::SimWorld world;
    const auto paths = test::copyZamBundles(world, {"ZamComp.vst3"});
    std::string error;
    std::unique_ptr<PluginBase> comp = paths.size() == 1 ? host.instantiateVst3(paths[0], "", 48000.0, 512, &error) : nullptr;
    test::OwnerWindow owner;
    // Checked together once everything has been tried, so success and failure both reach the
    // cleanup at the end.
    if (display == nullptr || comp == nullptr || owner.id() == 0) {
        state.SkipWithError(("ZamComp, the owner window or the display is missing: " + error).c_str());
    } else {
        editor::setEditorHost(owner.id(), true, EditorTheme{});
        std::vector<double> ms;
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!editor::openPluginEditor(0, 1, comp.get(), &error)) {
                state.SkipWithError(("the editor did not open: " + error).c_str());
                break;
            }
            const auto open = editor::openEditorsForTesting();
            // Anything but exactly one open editor gives window 0, which is never viewable, so the
            // round runs into the 10 s limit and is reported as not mapped.
            const std::uintptr_t window = open.size() == 1 ? open[0].nativeWindow : 0;
            // Polls every 1 ms, as a screen would show it.
            bool mapped = false;
            // Looks before it checks the time or sleeps, so a window that is already mapped costs
            // no wait; otherwise the result is coarse by about one sleep.
            while (!(mapped = viewable(display, window)) && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
                ::usleep(1000);
            // Recorded even when the wait ran out, so a failed round shows up as a maximum of
            // roughly 10,000 ms.
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            state.PauseTiming();
            // Closing each round also keeps the next one at a single open editor, which the window
            // lookup above depends on.
            editor::closePluginEditor(0, 1, true);
            state.ResumeTiming();
            if (!mapped) {
                state.SkipWithError("the editor's window was not mapped within 10 s");
                break;
            }
        }
        // A failure in the first round can leave no samples to take a percentile of.
        if (!ms.empty()) {
            state.counters["p50_ms"] = test::percentile(ms, 0.50);
            state.counters["max_ms"] = test::percentile(ms, 1.0);
        }
        // Editors go before the plug-in they show, and the plug-in goes before the host that
        // created it stops.
        editor::closeAllPluginEditors();
    }
    comp.reset();
    if (display != nullptr) XCloseDisplay(display);
    host.stop();
}
// Wall-clock time, because this thread sleeps while it waits and its CPU time would miss most of
// the delay.
BENCHMARK(BM_OpenZamCompEditorUntilMapped)->Unit(benchmark::kMillisecond)->Iterations(kova::test::benchIterations(10))->UseRealTime();

}  // namespace
}  // namespace kova
