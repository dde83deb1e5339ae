// The stand-in driver's applications run on clocks of their own: a drift given in ppm
// makes one side play or record that much faster or slower than another.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "sim/cable_driver/lib/cable_driver.h"
#include "sim/cable_driver/lib/driver_control.h"
#include "tests/support/sim_world.h"

namespace kova::sim {
namespace {

class CableDriverClock : public test::SimWorldTest {
protected:
    std::int64_t field(std::uint32_t cable, const std::string& key) {
        return DriverControl::number(DriverControl::fields(driver.command("info " + std::to_string(cable))), key);
    }
    std::string ok(const std::string& line) {
        const std::string reply = driver.command(line);
        EXPECT_TRUE(DriverControl::isOk(reply)) << line << " -> " << reply;
        return reply;
    }

    CableDriver driver;
};

TEST_F(CableDriverClock, DriftMakesEachSideRunFasterOrSlowerThanTheReference) {
    ASSERT_TRUE(driver.start());
    ok("render-start 0");
    ok("render-start 1 ppm=100000");
    ok("capture-start 2 ppm=-100000");
    // Three seconds of programme on the reference, however loaded the machine.
    const std::int64_t wanted = 3 * 48000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (field(0, "played") < wanted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double reference = static_cast<double>(field(0, "played"));
    const double fast = static_cast<double>(field(1, "played"));
    // Nothing plays into cable 2's capture ring: what its recorder wanted is all underrun.
    const double slow = static_cast<double>(field(2, "consumed") + field(2, "underrun"));
    ok("render-stop 0");
    ok("render-stop 1");
    ok("capture-stop 2");
    ASSERT_GE(reference, static_cast<double>(wanted));
    // The sides start and are read a moment apart and work in 10 ms blocks: some slack,
    // still far from the undrifted ratio of 1.
    EXPECT_NEAR(fast / reference, 1.1, 0.02);
    EXPECT_NEAR(slow / reference, 0.9, 0.02);
}

}  // namespace
}  // namespace kova::sim
