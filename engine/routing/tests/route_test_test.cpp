#include "engine/routing/route_test.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace kova {
namespace {

// Without a per-application policy every request, valid or not, is reported unsupported.
TEST(RouteTest, ReportsUnsupportedAndRoutesNothing) {
    const std::pair<std::int32_t, std::int32_t> cases[] = {{1234, 0}, {0, 9}, {-1, 3}, {4242, 10}, {7, -5}};
    for (const auto& [pid, cable] : cases) {
        SCOPED_TRACE(testing::Message() << "pid " << pid << " cable " << cable);
        const RouteTestResult result = runRouteTest(pid, cable);
        EXPECT_FALSE(result.supported);
        EXPECT_FALSE(result.applied);
        EXPECT_EQ(result.report, "UNSUPPORTED: Windows build < 16299 (per-app routing needs Windows 10 1709+)");
    }
}

}  // namespace
}  // namespace kova
