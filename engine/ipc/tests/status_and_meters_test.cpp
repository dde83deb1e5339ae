#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/ipc/status_report.h"
#include "kova/platform/clock.h"
#include "router_fixture.h"

namespace kova::test {
namespace {

TEST(DispatchBusyState, FollowsTheCommandAndHowLongItRuns) {
    struct Case {
        const char* command;
        std::uint64_t busyMs;
        const char* state;
    };
    const std::vector<Case> cases = {
        {"", 0, "idle"},
        {"addPlugin", 0, "busy"},
        {"addPlugin", 1999, "busy"},
        {"addPlugin", 2000, "stalled"},
        {"addPlugin", 2500, "stalled"},
        {"setRoute", 2500, "longRunning"},
        {"loadPluginPreset", 2000, "longRunning"},
        {"setRoutes", 2500, "stalled"},
        {"", 1999, "busy"},  // an active record whose name could not be read
        {"", 2000, "stalled"},
    };
    for (const Case& c : cases) EXPECT_STREQ(dispatchBusyState(c.command, c.busyMs), c.state) << c.command << " " << c.busyMs;
}

using StatusTest = RouterTest;

TEST_F(StatusTest, AnswersDuringTheRestoreAndNamesTheCommandInTheDispatcher) {
    setControlReady(false);
    std::string reply = server->handleRequest(R"({"cmd":"getStatus","extra":1})");
    EXPECT_EQ(reply.rfind(R"({"ok":true,"data":{"running":false,"controlReady":false,)", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"("dispatchBusyMs":0,"dispatchInFlightCmd":"","dispatchBusyState":"idle")"), std::string::npos) << reply;

    server->inFlight.set("setRoute", platform::GetTickCount64() - 2500);
    reply = server->handleRequest(R"({"cmd":"getStatus"})");
    EXPECT_NE(reply.find(R"("dispatchInFlightCmd":"setRoute","dispatchBusyState":"longRunning")"), std::string::npos) << reply;
    server->inFlight.set(std::string(60, 'a'), platform::GetTickCount64());
    reply = server->handleRequest(R"({"cmd":"getStatus"})");
    EXPECT_NE(reply.find("\"dispatchInFlightCmd\":\"" + std::string(47, 'a') + "\","), std::string::npos) << reply;
    server->inFlight.clear();
}

TEST_F(StatusTest, AMeterFrameWithoutSourcesIsEmptyAndAFaultIsContained) {
    std::string frame;
    ASSERT_TRUE(server->meterFrameGuarded(frame));
    EXPECT_EQ(frame, R"({"event":"cables","data":[]})");
    PipeServer::faultNextMeterFrameForTesting();
    std::string faulted;
    EXPECT_FALSE(server->meterFrameGuarded(faulted));
    ASSERT_TRUE(server->meterFrameGuarded(frame));  // the next frame is built again
}

}  // namespace
}  // namespace kova::test

namespace kova::test {
namespace {

TEST_F(StatusTest, LoadProgressShowsTheRecordOfTheNewestLoad) {
    const std::uint64_t generation = engine->beginLoadProgress(4, nullptr, "pi-7", "FakeEq");
    engine->updateLoadProgress(generation, "initializing", true, 0.4567f, false);
    std::string reply = server->handleRequest(R"({"cmd":"getStatus"})");
    EXPECT_NE(reply.find(R"("loadProgress":{"active":true,"generation":")" + std::to_string(generation) +
                         R"(","cable":4,"kind":"plugin","instanceId":"pi-7","name":"FakeEq","phase":"initializing",)"
                         R"("progress":0.457,"indeterminate":false})"),
              std::string::npos)
        << reply;
    const std::uint64_t instrument = engine->beginLoadProgress(2, "instrument", "", "Synth");
    engine->updateLoadProgress(instrument, "restoring", false, 0.0f, true);
    reply = server->handleRequest(R"({"cmd":"getStatus"})");
    EXPECT_NE(reply.find(R"(","cable":2,"kind":"instrument","name":"Synth","phase":"restoring","progress":null,)"
                         R"("indeterminate":true})"),
              std::string::npos)
        << reply;
}

}  // namespace
}  // namespace kova::test
