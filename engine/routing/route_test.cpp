#include "engine/routing/route_test.h"

namespace kova {

RouteTestResult runRouteTest(std::int32_t pid, std::int32_t cable) {
    (void)pid;
    (void)cable;
    RouteTestResult result;
    result.report = "UNSUPPORTED: Windows build < 16299 (per-app routing needs Windows 10 1709+)";
    return result;
}

}  // namespace kova
