/*
 * Checks that claiming an endpoint which has disappeared makes the engine ask the driver to show
 * it again. The test hides the endpoint directly in the simulated audio state, sends the claim
 * through the server, then looks at two separate results: the driver's state file and a new
 * discovery lookup. The fixture has to start the driver before the engine's link connects to it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/driver/driver_ipc.h"
#include "engine/driver/endpoint_control.h"
#include "engine/driver/endpoint_discovery.h"
#include "engine/ipc/tests/router_fixture.h"
#include "sim/audio_service/endpoint_state.h"
#include "sim/cable_driver/lib/cable_driver.h"
#include "tests/support/sim_world.h"

namespace kova {
namespace {

using test::RouterTest;
namespace sa = kova::sim::audio;
namespace ec = kova::endpoint_control;

// The stand-in cable driver runs in the test process; the engine's driver link is connected
// to it, so the endpoint commands' fall-back requests reach it.
class EndpointDriverFallbackTest : public RouterTest {
protected:
    void SetUp() override {
        RouterTest::SetUp();
        ec::resetDiscoveryForTesting();
        ec::resetNudgeForTesting();
        std::string error;
        ASSERT_TRUE(driver.start({}, &error)) << error;
        engine->impl()->driver = std::make_unique<DriverIpc>();
        ASSERT_TRUE(engine->impl()->driver->connect());
        ASSERT_TRUE(sa::installVirtualEndpoints());
    }
    void TearDown() override {
        // The link is closed while the driver still runs, the reverse of the setup order.
        engine->impl()->driver->disconnect();
        driver.stop();
        ec::resetDiscoveryForTesting();
        RouterTest::TearDown();
    }
    static std::string driverState() { return test::readFile(sim::driverEndpointStateFile()); }

    sim::CableDriver driver;
};

TEST_F(EndpointDriverFallbackTest, ClaimOfAVanishedEndpointAsksTheDriverToShowItAndWaitsForIt) {
    ASSERT_TRUE(sa::driverSetEndpointVisible(3, 0, false));
    EXPECT_EQ(server->handleRequest(R"({"cmd":"claimEndpoint","cable":3,"direction":"render","name":""})"),
              "{\"ok\":true}");
    const std::string state = driverState();
    // The line reads cable 3, direction 0 (render), visible 1.
    EXPECT_NE(state.find("visible 3 0 1\n"), std::string::npos) << state;
    // A cached listing could predate the claim, so it is dropped before the lookup.
    ec::invalidateEndpointCache();
    const auto endpoint = ec::findEndpoint(3, 0);
    ASSERT_TRUE(endpoint);
    EXPECT_TRUE(endpoint->active);
}

}  // namespace
}  // namespace kova
