/*
 * Takes the program from its wide arguments to one launch mode and holds process-wide pieces the
 * modes share: the engine, the stop event, the console and the immediate exit. engineMain first
 * diverts a plug-in probe child, which ends through terminateNow and never reaches mode parsing.
 * Any other run attaches its parent's console when it has arguments, then hands parseLaunchMode a
 * set of handlers and returns its result as the exit code.
 */
#include <cstdio>

#include "engine/hosting/scan/probe_child.h"
#include "engine/hosting/scan/probe_child_hook.h"
#include "engine/process/entry/launch_modes.h"
#include "engine/process/engine_log.h"
#include "engine/process/persistence/stale_temporaries.h"
#include "kova/platform/clock.h"
#include "kova/platform/faults/faults.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/session.h"

namespace kova {

namespace p = kova::platform;

namespace {

constexpr p::DWORD kProbeChildBadArguments = 0x5A7A1001u;

}  // namespace

// The first call builds the engine and stores its state pointer before any caller gets the engine;
// later calls return the same instance.
Engine* engineInstance() {
    static Engine* engine = [] {
        static Engine instance;
        // The render-statistics reader finds the engine's state through this pointer.
        activeEngineImpl().store(instance.impl());
        return &instance;
    }();
    return engine;
}

void terminateNow(p::DWORD exitCode) {
    std::fflush(stdout);
    std::fflush(stderr);
    // TerminateProcess does not flush stdio buffers, hence the flushes first; the fail-fast and
    // the endless sleep keep the noreturn promise if it comes back.
    p::TerminateProcess(p::GetCurrentProcess(), exitCode);
    p::RaiseFailFastException(nullptr, nullptr, 0);
    for (;;) p::Sleep(1000);
}

void attachParentConsole() {
    if (!p::AttachConsole(p::ATTACH_PARENT_PROCESS)) return;
    p::reopenConsoleStream("CONOUT$", "w", stdout);
    p::reopenConsoleStream("CONOUT$", "w", stderr);
    p::reopenConsoleStream("CONIN$", "r", stdin);
}

p::HANDLE& engineStopEvent() {
    static p::HANDLE event = nullptr;
    return event;
}

int engineMain(const std::vector<std::u16string>& args, const LaunchPolicy& policy) {
    // This run starts now: temporaries written later are its own, never an earlier run's.
    (void)runStartTime();
    const int argc = static_cast<int>(args.size());
    if (argc >= 2 && args[1] == u"--plugin-probe-child") {
        // A probe child does nothing else of the program and keeps no console.
        if (argc != 5) terminateNow(kProbeChildBadArguments);
        std::uint32_t hookedExit = 0;
        if (policy.allowProbeChildHook && runProbeChildHook(args[4], hookedExit)) terminateNow(hookedExit);
        terminateNow(static_cast<p::DWORD>(runProbeChild(args[2], args[3], args[4])));
    }
    if (argc >= 2) attachParentConsole();

    std::vector<const char16_t*> argv;
    // The pointers borrow from args, which must stay unchanged until parseLaunchMode returns.
    for (const auto& a : args) argv.push_back(a.c_str());

    LaunchHandlers handlers;
    handlers.driverProbe = [] { return runDriverProbe(); };
    handlers.routeTest = [&args](int index) { return runRouteTestMode(args, index); };
    handlers.stop = [] { return runStopMode(); };
    handlers.background = [] { return runBackground(); };
    handlers.console = [] { return runConsoleMode(); };
    handlers.service = [] { return runServiceMode(); };
    handlers.refuse = [](launch::Mode mode) { printLaunchRefusal(mode); };
    return parseLaunchMode(argc, argv.data(), policy, handlers);
}

}  // namespace kova
