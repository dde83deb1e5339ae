// Picks the one launch mode a command line asks for.
#pragma once

#include <functional>

namespace kova {

namespace launch {
enum class Mode { Console = 0, LegacyService = 1, RouteTest = 2 };
}

// Whether this build allows the development-only modes (console, route test, legacy service).
struct LaunchPolicy {
    bool allowDevelopmentModes = false;
    bool allowProbeChildHook = false;  // development builds: a test may make the probe child lie
};

struct LaunchHandlers {
    std::function<int()> driverProbe;
    std::function<int(int routeTestIndex)> routeTest;
    std::function<int()> stop;
    std::function<int()> background;
    std::function<int()> console;
    std::function<int()> service;
    std::function<void(launch::Mode)> refuse;
};

// Dispatches by the fixed precedence: --driver-probe anywhere, then --route-test, then
// --stop in order of appearance, then --background, then console or service.
int parseLaunchMode(int argc, const char16_t* const* argv, const LaunchPolicy& policy, const LaunchHandlers& handlers);

// The refusal line of a development-only mode in the product build.
void printLaunchRefusal(launch::Mode mode);

}  // namespace kova
