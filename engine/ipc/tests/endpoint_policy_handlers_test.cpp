/*
 * Tests the commands that read and set which cable should be the default endpoint for each
 * direction, with -1 meaning none. Requests go through the server to an enforcer owned by the
 * fixture, and the tests compare the JSON snapshot in the reply or the enforcer's own status. A
 * last test, without the fixture, checks how a single direction's status is written as JSON.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/driver/default_endpoint_enforcer.h"
#include "engine/ipc/tests/handler_test_support.h"
#include "engine/ipc/tests/router_fixture.h"

namespace kova {
namespace {

using ipc::PipeServer;
using test::RouterTest;
namespace de = kova::default_endpoint;

class EndpointPolicyHandlersTest : public RouterTest {
protected:
    void TearDown() override {
        // Stopped before the base fixture goes down; null in the test that attaches none.
        if (enforcer) enforcer->stop();
        RouterTest::TearDown();
    }
    void attachEnforcer() {
        enforcer = std::make_unique<de::Enforcer>(u"");
        // The server only borrows the enforcer, so it must stay alive while requests are handled.
        server->policyEnforcer = enforcer.get();
    }
    std::unique_ptr<de::Enforcer> enforcer;
};

TEST_F(EndpointPolicyHandlersTest, WithoutAnEnforcerBothCommandsAnswerUnavailable) {
    server->policyEnforcer = nullptr;  // as after the server's own enforcer is gone
    EXPECT_EQ(server->handleRequest(R"({"cmd":"getDefaultEndpointPolicy"})"),
              test::errorReply("default-endpoint enforcer is unavailable"));
    // The direction is invalid as well, yet the reply names the enforcer: its presence is checked
    // before any field.
    EXPECT_EQ(server->handleRequest(R"({"cmd":"setDefaultEndpointPolicy","direction":"bad"})"),
              test::errorReply("default-endpoint enforcer is unavailable"));
}

// The first bad field decides the reply: direction before cable, and for each the type before the
// value. So a cable of "3" as text is missing or invalid, while the numbers 10 and -2 have the
// right type and fail on the range -1..9.
TEST_F(EndpointPolicyHandlersTest, SetPolicyValidatesInOrder) {
    attachEnforcer();
    struct Case {
        const char* request;
        std::string reply;
    } cases[] = {
        {R"({"cmd":"setDefaultEndpointPolicy"})", test::errorReply("missing or invalid direction")},
        {R"({"cmd":"setDefaultEndpointPolicy","direction":1,"cable":2})", test::errorReply("missing or invalid direction")},
        {R"({"cmd":"setDefaultEndpointPolicy","direction":"both","cable":2})",
         test::errorReply("direction must be render or capture")},
        {R"({"cmd":"setDefaultEndpointPolicy","direction":"Render","cable":2})",
         test::errorReply("direction must be render or capture")},
        {R"({"cmd":"setDefaultEndpointPolicy","direction":"render"})", test::errorReply("missing or invalid cable")},
        {R"({"cmd":"setDefaultEndpointPolicy","direction":"render","cable":"3"})", test::errorReply("missing or invalid cable")},
        {R"({"cmd":"setDefaultEndpointPolicy","direction":"render","cable":10})", test::errorReply("cable must be -1..9")},
        {R"({"cmd":"setDefaultEndpointPolicy","direction":"capture","cable":-2})", test::errorReply("cable must be -1..9")},
    };
    for (const Case& c : cases) EXPECT_EQ(server->handleRequest(c.request), c.reply) << c.request;
    const de::EnforcementSnapshot snapshot = enforcer->status();
    // None of the refused requests may have stored anything, so both directions still have their
    // initial -1.
    EXPECT_EQ(snapshot.renderCable, -1);
    EXPECT_EQ(snapshot.captureCable, -1);
}

TEST_F(EndpointPolicyHandlersTest, SetPolicyStoresTheDirectionsCableAndAnswersTheSnapshot) {
    attachEnforcer();
    const std::string set =
        server->handleRequest(R"({"cmd":"setDefaultEndpointPolicy","direction":"capture","cable":3})");
    // Setting capture to 3 must leave render at -1. The reply carries the whole snapshot: both
    // cables first, then a status object per direction.
    EXPECT_EQ(set.rfind("{\"ok\":true,\"data\":{\"renderCable\":-1,\"captureCable\":3,\"render\":{\"cable\":-1,", 0), 0u)
        << set;
    // The test never starts the enforcer, so running being true shows that setting a policy starts
    // it.
    EXPECT_NE(set.find("\"running\":true,\"storageError\":\"\"}}"), std::string::npos) << set;
    ASSERT_EQ(server->handleRequest(R"({"cmd":"setDefaultEndpointPolicy","direction":"render","cable":5})")
                  .rfind("{\"ok\":true", 0),
              0u);
    const std::string cleared =
        server->handleRequest(R"({"cmd":"setDefaultEndpointPolicy","direction":"render","cable":-1})");
    // Clearing render with -1 takes back the 5 set just before and leaves capture at 3; the
    // separate read below must agree with this reply.
    EXPECT_EQ(cleared.rfind("{\"ok\":true,\"data\":{\"renderCable\":-1,\"captureCable\":3,", 0), 0u) << cleared;
    const std::string read = server->handleRequest(R"({"cmd":"getDefaultEndpointPolicy"})");
    EXPECT_EQ(read.rfind("{\"ok\":true,\"data\":{\"renderCable\":-1,\"captureCable\":3,", 0), 0u) << read;
}

TEST_F(EndpointPolicyHandlersTest, ReadingStartsAStoppedEnforcer) {
    attachEnforcer();
    // Guards the premise: attaching alone does not start the enforcer, so the later change to
    // running can only come from the read.
    ASSERT_FALSE(enforcer->status().running);
    const std::string read = server->handleRequest(R"({"cmd":"getDefaultEndpointPolicy"})");
    EXPECT_NE(read.find("\"running\":true"), std::string::npos) << read;
    EXPECT_TRUE(enforcer->status().running);
}

// Ticks are written as strings because a JSON number is often read as a double, which is exact
// only up to 2^53. The second row's tick is 2^53 + 1, which a double would round to
// 9007199254740992, and the third is the largest 64-bit value.
TEST(EnforcementStatusWriting, TicksAreDecimalStringsAndUnknownStatesDisabled) {
    struct Case {
        std::uint8_t state;
        std::uint64_t tick;
        std::string json;
    } cases[] = {
        {1, 0, R"({"cable":4,"state":"pending","detail":"d","lastAttemptTick":"0"})"},
        {2, 9007199254740993ull, R"({"cable":4,"state":"active","detail":"d","lastAttemptTick":"9007199254740993"})"},
        {3, 18446744073709551615ull,
         R"({"cable":4,"state":"error","detail":"d","lastAttemptTick":"18446744073709551615"})"},
        {0, 7, R"({"cable":4,"state":"disabled","detail":"d","lastAttemptTick":"7"})"},
        {9, 7, R"({"cable":4,"state":"disabled","detail":"d","lastAttemptTick":"7"})"},
    };
    for (const Case& c : cases) {
        de::EnforcementStatus status;
        status.cable = 4;
        // The cast lets the table pass 9, which is no known state; like 0 it must be written as
        // disabled.
        status.state = static_cast<de::EnforcementState>(c.state);
        status.detail = "d";
        status.lastAttemptTick = c.tick;
        JsonWriter writer;
        PipeServer::writeEnforcementStatus(writer, status);
        EXPECT_EQ(writer.out, c.json);
    }
}

}  // namespace
}  // namespace kova
