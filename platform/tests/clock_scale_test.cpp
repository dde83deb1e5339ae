// The world's scaled clock in another process: waits and sleeps run N times faster, and the
// tick count moves N times faster, so the time a program measures matches the time it asked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

struct Measured {
    std::string result;
    unsigned long long waited = 0;
    unsigned long long slept = 0;
};

Measured tickWait(const test::SimWorld& world, const std::string& ms) {
    const test::ChildResult r = test::runChild(world, test::simTool("platform_probe"), {"tick-wait", ms});
    std::smatch m;
    Measured out;
    if (std::regex_search(r.out, m, std::regex(R"((\w+) waited (\d+) slept (\d+))"))) {
        out.result = m[1];
        out.waited = std::stoull(m[2]);
        out.slept = std::stoull(m[3]);
    }
    return out;
}

TEST(ClockScale, WaitsSleepsAndTicksRunTogether) {
    test::SimWorld world;
    std::filesystem::create_directories(world.root() + "/policy");
    test::writeFile(world.root() + "/policy/time-scale", "100\n");
    // Twenty seconds asked for twice, a fraction of a second spent: the ticks still count them.
    const Measured scaled = tickWait(world, "20000");
    EXPECT_EQ(scaled.result, "timeout");
    EXPECT_GE(scaled.waited, 20000u - 100u);
    EXPECT_GE(scaled.slept, 20000u - 100u);
}

TEST(ClockScale, WithoutAScaleNothingChanges) {
    test::SimWorld world;
    const Measured plain = tickWait(world, "30");
    EXPECT_EQ(plain.result, "timeout");
    EXPECT_GE(plain.waited, 29u);
    EXPECT_GE(plain.slept, 29u);
}

}  // namespace
}  // namespace kova::platform
