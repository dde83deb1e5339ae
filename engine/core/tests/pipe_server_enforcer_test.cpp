/*
 * Checks that the pipe server starts and stops the Windows-default enforcer along with itself. The
 * enforcer reads its policy from a file in the data directory, so that file is written before the
 * server starts. Its work shows up asynchronously, so the tests wait on its status. A failure to
 * start it is logged and does not keep the pipe from running.
 */
#include "engine/driver/default_endpoint_enforcer.h"
#include "engine/ipc/pipe_server.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/driver/tests/audio_world_fixture.h"

namespace kova::audio_test {
namespace {

namespace p = kova::platform;
namespace de = kova::default_endpoint;

class PipeServerEnforcer : public AudioWorldTest {
protected:
    // The base set-up comes first, since the devices are added to the world it prepares.
    void SetUp() override {
        AudioWorldTest::SetUp();
        ASSERT_TRUE(as::addDevice(sa::physicalOutput(u"speakers", u"Speakers")));
        ASSERT_TRUE(sa::installVirtualEndpoints());
    }
};

TEST_F(PipeServerEnforcer, TheServerRunsItsEnforcerOnTheDefaultPolicyFileWhileItRuns) {
    std::uint8_t bytes[de::kPolicyFileBytes];
    // The 6 written here is the index that virtualEndpointId(6, 0) is checked against below.
    de::encodePolicy({6, -1}, bytes);
    test::writeFile(world.kovaDataDir() + "/default_endpoint_policy.bin",
                    std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
    Engine engine;
    PipeServer server(engine);
    EXPECT_FALSE(server.defaultEndpointEnforcer().status().running);  // nothing runs before start
    ASSERT_TRUE(server.start());
    de::Enforcer& enforcer = server.defaultEndpointEnforcer();
    ASSERT_TRUE(waitUntil([&] { return enforcer.status().render.state == de::EnforcementState::Active; }));
    EXPECT_EQ(as::defaultEndpoint(p::eRender, p::eConsole), sa::virtualEndpointId(6, 0));

    server.stop();
    EXPECT_FALSE(enforcer.status().running);
    ASSERT_TRUE(server.start());  // a restarted pipe runs its enforcer again
    EXPECT_TRUE(waitUntil([&] { return enforcer.status().running; }));
    server.stop();
}

TEST_F(PipeServerEnforcer, ThePipeRunsOnWhenItsEnforcerCannotStart) {
    Engine engine;
    PipeServer server(engine);
    // Arms the failure for the next worker thread, so it must directly precede start.
    de::failNextWorkerThreadForTesting();
    EngineLogCapture log;
    EXPECT_TRUE(server.start());
    EXPECT_TRUE(log.has("[IPC] Windows-default enforcer unavailable: could not create default-endpoint worker thread\n"));
    EXPECT_FALSE(server.defaultEndpointEnforcer().status().running);
}

}  // namespace
}  // namespace kova::audio_test
