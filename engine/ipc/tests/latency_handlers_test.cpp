/*
 * Checks the audio latency commands by passing request text straight to the server's handler and
 * comparing the reply. Refused targets must leave the engine's setting alone, while accepted ones
 * must show both in the reply and in the engine. The last test plants a monitor lag and follows it
 * from the resync reply into the next latency report.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/ipc/tests/handler_test_support.h"
#include "engine/ipc/tests/router_fixture.h"

namespace kova {
namespace {

using test::RouterTest;

// The end of a latency report, closing braces included, so a match also proves that nothing
// follows the ceiling.
const char* kPresetsTail =
    "\"presets\":[{\"id\":\"device\",\"ms\":0},{\"id\":\"lowest\",\"ms\":3},{\"id\":\"low\",\"ms\":5},"
    "{\"id\":\"balanced\",\"ms\":10},{\"id\":\"relaxed\",\"ms\":20},{\"id\":\"safe\",\"ms\":40}],"
    "\"adaptiveCeilingMs\":48}}";

class LatencyHandlersTest : public RouterTest {};

TEST_F(LatencyHandlersTest, SetAudioLatencyValidatesInOrder) {
    struct Case {
        const char* request;
        std::string reply;
    } cases[] = {
        {R"({"cmd":"setAudioLatency"})", test::errorReply("missing or invalid targetMs")},
        {R"({"cmd":"setAudioLatency","targetMs":"10","adaptive":true})", test::errorReply("missing or invalid targetMs")},
        {R"({"cmd":"setAudioLatency","targetMs":10.5,"adaptive":true})", test::errorReply("missing or invalid targetMs")},
        {R"({"cmd":"setAudioLatency","targetMs":201})", test::errorReply("targetMs must be 0 (device default) or 1-200")},
        {R"({"cmd":"setAudioLatency","targetMs":-5,"adaptive":true})",
         test::errorReply("targetMs must be 0 (device default) or 1-200")},
        {R"({"cmd":"setAudioLatency","targetMs":10})", test::errorReply("missing or invalid adaptive")},
        {R"({"cmd":"setAudioLatency","targetMs":10,"adaptive":"true"})", test::errorReply("missing or invalid adaptive")},
    };
    // The target's type comes first, then its range, then `adaptive`: 201 without `adaptive` gets
    // the range text.
    for (const Case& c : cases) EXPECT_EQ(server->handleRequest(c.request), c.reply) << c.request;
    EXPECT_EQ(engine->getAudioLatency().targetMs, 0u) << "a refused request changes nothing";
}

TEST_F(LatencyHandlersTest, AcceptedTargetsComeBackInTheReport) {
    // 200 and 0 are the ends of the accepted range. 10 comes last because the report read after
    // the loop expects it.
    for (std::uint32_t target : {200u, 0u, 10u}) {
        const std::string request =
            "{\"cmd\":\"setAudioLatency\",\"targetMs\":" + std::to_string(target) + ",\"adaptive\":true}";
        const std::string reply = server->handleRequest(request);
        // Searching backwards from position 0 can match only at the start, so this tests a prefix
        // and skips the measured values between it and the tail.
        EXPECT_EQ(reply.rfind("{\"ok\":true,\"data\":{\"targetMs\":" + std::to_string(target) + ",\"adaptive\":true,", 0),
                  0u)
            << reply;
        EXPECT_NE(reply.find(kPresetsTail), std::string::npos) << reply;
        EXPECT_EQ(engine->getAudioLatency().targetMs, target);
    }
    const std::string report = server->handleRequest(R"({"cmd":"getAudioLatency"})");
    EXPECT_EQ(report.rfind("{\"ok\":true,\"data\":{\"targetMs\":10,\"adaptive\":true,\"adaptiveMs\":", 0), 0u) << report;
    const std::size_t tail = report.size() - std::string(kPresetsTail).size();
    EXPECT_EQ(report.substr(tail), kPresetsTail);
}

TEST_F(LatencyHandlersTest, ResyncReportsWhatItDroppedAndCountsIt) {
    // Stands in for a monitor running 37 ms behind, the excess that the resync has to report.
    engine->impl()->monitorLagMs.store(37);
    EXPECT_EQ(server->handleRequest(R"({"cmd":"resyncMonitor"})"),
              "{\"ok\":true,\"data\":{\"excessMs\":37,\"resyncEvents\":1}}");
    const std::string report = server->handleRequest(R"({"cmd":"getAudioLatency"})");
    EXPECT_NE(report.find("\"resyncKind\":\"manual\",\"resyncExcessMs\":37,\"resyncEvents\":1,"), std::string::npos)
        << report;
}

}  // namespace
}  // namespace kova
