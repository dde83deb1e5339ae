/*
 * Scans the command line once per precedence level and returns the chosen handler's result. The
 * result is 1 for a null or empty argument list, a null argument or an unset handler, and 2 for a
 * refused mode.
 */
#include "engine/process/launch_dispatch.h"

#include <string_view>

#include "engine/process/engine_log.h"

namespace kova {

namespace {

bool is(const char16_t* arg, std::u16string_view option) { return std::u16string_view(arg) == option; }

int refuseWith(const LaunchHandlers& handlers, launch::Mode mode) {
    if (!handlers.refuse) return 2;
    handlers.refuse(mode);
    return 2;
}

}  // namespace

int parseLaunchMode(int argc, const char16_t* const* argv, const LaunchPolicy& policy, const LaunchHandlers& handlers) {
    if (argc < 1 || !argv) return 1;
    if (argc >= 2) {
        for (int i = 1; i < argc; ++i) {
            // Checked before any comparison, because building a string view from a null pointer is
            // undefined.
            if (!argv[i]) return 1;
        }
    }
    // A pass of its own lets --driver-probe win even when it stands after --route-test.
    for (int i = 1; i < argc; ++i) {
        if (is(argv[i], u"--driver-probe")) return handlers.driverProbe ? handlers.driverProbe() : 1;
    }
    for (int i = 1; i < argc; ++i) {
        if (is(argv[i], u"--route-test")) {
            // The handler gets the option's index, so it can find the arguments that follow it.
            if (policy.allowDevelopmentModes) return handlers.routeTest ? handlers.routeTest(i) : 1;
            return refuseWith(handlers, launch::Mode::RouteTest);
        }
    }
    // The two flags are only noted while --stop returns at once, so "--background --stop" stops.
    bool console = false;
    bool background = false;
    for (int i = 1; i < argc; ++i) {
        if (is(argv[i], u"--console")) console = true;
        else if (is(argv[i], u"--background")) background = true;
        else if (is(argv[i], u"--stop")) return handlers.stop ? handlers.stop() : 1;
    }
    if (background) return handlers.background ? handlers.background() : 1;
    // Background has returned by now, so only console and service are left to refuse.
    if (!policy.allowDevelopmentModes) {
        return refuseWith(handlers, console ? launch::Mode::Console : launch::Mode::LegacyService);
    }
    if (console) return handlers.console ? handlers.console() : 1;
    return handlers.service ? handlers.service() : 1;
}

void printLaunchRefusal(launch::Mode mode) {
    const char16_t* what = u"legacy service mode";
    if (mode == launch::Mode::Console) what = u"--console";
    else if (mode == launch::Mode::RouteTest) what = u"--route-test";
    logWide(u"ERROR: %ls is available only in an unprovisioned development build. Use the normal supervised "
            u"--background product path.\n",
            what);
}

}  // namespace kova
