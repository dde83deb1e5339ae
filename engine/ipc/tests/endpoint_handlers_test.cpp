/*
 * Sends the endpoint commands to the server as JSON text and compares the replies, then checks the
 * effect through endpoint discovery or the enforcer's status. The fixture installs the simulated
 * endpoints for each test after clearing what discovery remembers from the one before. Commands
 * that change an endpoint also need a default-endpoint enforcer, which a test attaches itself, so
 * its absence can be tested too.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/driver/default_endpoint_enforcer.h"
#include "engine/driver/endpoint_control.h"
#include "engine/driver/endpoint_discovery.h"
#include "engine/ipc/tests/handler_test_support.h"
#include "engine/ipc/tests/router_fixture.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/text.h"
#include "sim/audio_service/endpoint_state.h"

namespace kova {
namespace {

using test::RouterTest;
namespace as = kova::platform::audio_service;
namespace sa = kova::sim::audio;
namespace ec = kova::endpoint_control;
namespace de = kova::default_endpoint;

class EndpointHandlersTest : public RouterTest {
protected:
    void SetUp() override {
        RouterTest::SetUp();
        ec::resetDiscoveryForTesting();
        ec::resetNudgeForTesting();
        ASSERT_TRUE(sa::installVirtualEndpoints());
    }
    // The enforcer is null in tests that never attach one. Where it exists it is stopped first,
    // before discovery is reset and the base fixture goes down.
    void TearDown() override {
        if (enforcer) enforcer->stop();
        ec::resetDiscoveryForTesting();
        RouterTest::TearDown();
    }
    void attachEnforcer() {
        enforcer = std::make_unique<de::Enforcer>(u"");
        // The server gets a plain pointer and the fixture keeps ownership, so the enforcer has to
        // outlive every request that may use it.
        server->policyEnforcer = enforcer.get();
    }
    // Drops the cache before looking, so the result shows what the last request did and not an
    // earlier listing. Empty when discovery finds no endpoint for that cable and direction.
    static std::optional<ec::EndpointInfo> fresh(std::uint32_t cable, std::uint32_t direction) {
        ec::invalidateEndpointCache();
        return ec::findEndpoint(cable, direction);
    }
    std::string request(const std::string& text) { return server->handleRequest(text); }
    std::unique_ptr<de::Enforcer> enforcer;
};

// Each request is expected to fail on its first bad field in the order cable, direction, name. The
// row with cable 10 and direction "both" has two bad fields and must report the cable. Cables run
// from 0 to 9, and a name of 256 characters is already too long.
TEST_F(EndpointHandlersTest, WritingCommandsValidateInOrder) {
    attachEnforcer();
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        {R"({"cmd":"claimEndpoint","direction":"render","name":""})", test::errorReply("missing or invalid cable")},
        {R"({"cmd":"claimEndpoint","cable":-1,"direction":"render","name":""})", test::errorReply("missing or invalid cable")},
        {R"({"cmd":"claimEndpoint","cable":"1","direction":"render","name":""})", test::errorReply("missing or invalid cable")},
        {R"({"cmd":"claimEndpoint","cable":1,"direction":"Render","name":""})",
         test::errorReply("direction must be render or capture")},
        {R"({"cmd":"claimEndpoint","cable":1,"name":""})", test::errorReply("direction must be render or capture")},
        {R"({"cmd":"claimEndpoint","cable":1,"direction":"render"})", test::errorReply("missing or invalid name")},
        {R"({"cmd":"renameEndpoint","cable":1,"direction":"capture","name":3})", test::errorReply("missing or invalid name")},
        {R"({"cmd":"releaseEndpoint","cable":1,"direction":"both"})", test::errorReply("direction must be render or capture")},
        // A cable past the last is refused by the same check, before the other fields.
        {R"({"cmd":"releaseEndpoint","cable":12,"direction":"render"})", test::errorReply("missing or invalid cable")},
        {R"({"cmd":"claimEndpoint","cable":10,"direction":"render","name":""})", test::errorReply("missing or invalid cable")},
        {R"({"cmd":"renameEndpoint","cable":10,"direction":"both","name":"x"})", test::errorReply("missing or invalid cable")},
        {R"({"cmd":"claimEndpoint","cable":1,"direction":"render","name":")" + std::string(256, 'x') + "\"}",
         test::errorReply("missing or invalid name")},
    };
    for (const Case& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
    server->policyEnforcer = nullptr;
    // Every field is valid here, so the missing enforcer is the only reason left to refuse the
    // release.
    EXPECT_EQ(request(R"({"cmd":"releaseEndpoint","cable":1,"direction":"render"})"),
              test::errorReply("default-endpoint enforcer is unavailable"));
}

TEST_F(EndpointHandlersTest, ListingSortsEndpointsByDirection) {
    const std::string reply = request(R"({"cmd":"listDriverEndpoints"})");
    const std::string render0 = "{\"cable\":0,\"endpointId\":\"" + platform::narrow(sa::virtualEndpointId(0, 0)) + "\"";
    const std::string capture0 = "{\"cable\":0,\"endpointId\":\"" + platform::narrow(sa::virtualEndpointId(0, 1)) + "\"";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the render list comes first and opens with cable 0.
    EXPECT_EQ(reply.rfind("{\"ok\":true,\"data\":{\"render\":[" + render0, 0), 0u) << reply;
    const std::size_t captureAt = reply.find("\"capture\":[" + capture0);
    ASSERT_NE(captureAt, std::string::npos) << reply;
    EXPECT_EQ(reply.find(platform::narrow(sa::virtualEndpointId(3, 1))) > captureAt, true);
    // Cable 9's render entry must come before the capture list starts, which shows that render
    // endpoints are not mixed into it. A missing entry fails too, because npos is larger than any
    // position.
    EXPECT_LT(reply.find(platform::narrow(sa::virtualEndpointId(9, 0))), captureAt);
}

TEST_F(EndpointHandlersTest, ClaimShowsAndNamesReleaseHidesRenameRenames) {
    attachEnforcer();
    EXPECT_EQ(request(R"({"cmd":"claimEndpoint","cable":2,"direction":"render","name":"Game"})"), test::kOkReply);
    auto endpoint = fresh(2, 0);
    ASSERT_TRUE(endpoint);
    EXPECT_TRUE(endpoint->active);
    // Only containment is checked, so the endpoint's full name may hold more than the requested
    // text.
    EXPECT_NE(endpoint->name.find(u"Game"), std::u16string::npos) << platform::narrow(endpoint->name);

    EXPECT_EQ(request(R"({"cmd":"renameEndpoint","cable":2,"direction":"render","name":"Chat"})"), test::kOkReply);
    endpoint = fresh(2, 0);
    ASSERT_TRUE(endpoint);
    EXPECT_NE(endpoint->name.find(u"Chat"), std::u16string::npos) << platform::narrow(endpoint->name);

    // The render default names another cable: the release leaves it alone.
    ASSERT_TRUE(enforcer->setPolicy(0, 5, false, -1, nullptr));
    EXPECT_EQ(request(R"({"cmd":"releaseEndpoint","cable":2,"direction":"render"})"), test::kOkReply);
    EXPECT_EQ(enforcer->status().renderCable, 5);
    endpoint = fresh(2, 0);
    // A hidden endpoint may be missing from discovery or be listed as inactive; both count as
    // released.
    EXPECT_TRUE(!endpoint || !endpoint->active);

    // Direction 1 is capture. This time the policy names the very cable that is released below, so
    // the release must reset it from 4 to -1, where the render policy for cable 5 survived the
    // release of cable 2.
    ASSERT_TRUE(enforcer->setPolicy(1, 4, false, -1, nullptr));
    EXPECT_EQ(request(R"({"cmd":"claimEndpoint","cable":4,"direction":"capture","name":""})"), test::kOkReply);
    EXPECT_EQ(request(R"({"cmd":"releaseEndpoint","cable":4,"direction":"capture"})"), test::kOkReply);
    EXPECT_EQ(enforcer->status().captureCable, -1) << "the policy named the released cable";
}

}  // namespace
}  // namespace kova
