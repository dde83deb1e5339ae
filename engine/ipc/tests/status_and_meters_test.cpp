/*
 * Checks what a status request answers and how meter frames are written as text. Two tests call
 * free functions with tables of cases and need no engine; the others run on the router fixture,
 * whose server and engine they share. Those set state directly, such as the in-flight record, a
 * cable's gain or a load's progress, then ask the server for a reply or a frame and search its
 * text. Expected parts are written out literally, so member order and the number of decimals count
 * too.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/ipc/transport/meter_frame.h"
#include "engine/ipc/requests/status_report.h"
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
    // The limit is 2000 ms and belongs to the upper side: 1999 is still busy, 2000 is not. Past it
    // the name decides, matched as a whole, so setRoute is longRunning while setRoutes is stalled.
    // An empty name is idle only together with 0 ms.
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
    // The unknown member "extra" must not spoil the request. The rfind from position 0 matches
    // only at the start of the reply, so these members have to come first.
    std::string reply = server->handleRequest(R"({"cmd":"getStatus","extra":1})");
    EXPECT_EQ(reply.rfind(R"({"ok":true,"data":{"running":false,"controlReady":false,)", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"("dispatchBusyMs":0,"dispatchInFlightCmd":"","dispatchBusyState":"idle")"), std::string::npos) << reply;

    // No command runs here: the record is given a start time 2500 ms in the past, which puts
    // setRoute beyond the 2000 ms limit. The elapsed time itself is left out of the check because
    // it keeps growing.
    server->inFlight.set("setRoute", platform::GetTickCount64() - 2500);
    reply = server->handleRequest(R"({"cmd":"getStatus"})");
    EXPECT_NE(reply.find(R"("dispatchInFlightCmd":"setRoute","dispatchBusyState":"longRunning")"), std::string::npos) << reply;
    // A 60-letter name comes back as its first 47 letters. The closing quote in the expected text
    // makes a 48th letter fail the test.
    server->inFlight.set(std::string(60, 'a'), platform::GetTickCount64());
    reply = server->handleRequest(R"({"cmd":"getStatus"})");
    EXPECT_NE(reply.find("\"dispatchInFlightCmd\":\"" + std::string(47, 'a') + "\","), std::string::npos) << reply;
    server->inFlight.clear();
}

TEST_F(StatusTest, AMeterFrameWithoutSourcesIsEmptyAndAFaultIsContained) {
    std::string frame;
    ASSERT_TRUE(server->meterFrameGuarded(frame));
    EXPECT_EQ(frame, R"({"event":"cables","data":[]})");
    // The requested fault hits one frame only: the next call returns false instead of letting the
    // fault out, and the call after that succeeds.
    PipeServer::faultNextMeterFrameForTesting();
    std::string faulted;
    EXPECT_FALSE(server->meterFrameGuarded(faulted));
    ASSERT_TRUE(server->meterFrameGuarded(frame));  // the next frame is built again
}

TEST(MeterCable, ValuesThatAreNotFiniteAreSentAsZeroAndHugeOnesStayNumbers) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float peakL, peakR, gain, midiActivity;
        const char* members;
    };
    // The 31-character limit, worked through: 1e30f has 31 digits, so neither point nor decimals
    // fit. 1e29f has 30, which would leave a bare point at the end, no valid JSON number, so the
    // point goes as well. 5e28f has 29 and keeps ".0".
    const std::vector<Case> cases = {
        {nan, nan, nan, nan, R"("peakL":0.0000,"peakR":0.0000,"clip":false,"gain":0.000,)"},
        {inf, -inf, inf, -inf, R"("peakL":0.0000,"peakR":0.0000,"clip":false,"gain":0.000,)"},
        {0.5f, -0.25f, 1.5f, 0.75f, R"("peakL":0.5000,"peakR":-0.2500,"clip":false,"gain":1.500,)"},
        // At most 31 characters: a huge value keeps its digits, not its decimals, and stays a number.
        {1e30f, nan, -inf, 0.0f, R"("peakL":1000000015047466219876688855040,"peakR":0.0000,"clip":false,"gain":0.000,)"},
        {1e29f, 5e28f, 0.0f, 0.0f,
         R"("peakL":100000001504746621987668885504,"peakR":50000000752373310993834442752.0,"clip":false,"gain":0.000,)"},
    };
    for (const Case& c : cases) {
        CableMeterSnapshot m;
        m.peakL = c.peakL;
        m.peakR = c.peakR;
        m.gain = c.gain;
        m.isMidi = true;
        m.midiActivity = c.midiActivity;
        std::string frame;
        appendMeterCable(frame, 4, m);
        // 0.75 is the one activity in the table that is finite and not zero; the other rows must
        // all give 0.000.
        const std::string activity = c.midiActivity == 0.75f ? "0.750" : "0.000";
        EXPECT_EQ(frame, std::string(R"({"cable":4,)") + c.members +
                             R"("muted":false,"renderXruns":0,"captureXruns":0,"midiActivity":)" + activity + "}");
    }
}

TEST_F(StatusTest, AFrameCarriesANotFiniteGainAsZero) {
    // Marking the cable as mapped is enough to bring it into the frame without any audio, hence
    // the zero peaks. The NaN is stored in the engine's own gain, so it takes the whole path from
    // there to the text.
    engine->impl()->cableMapped[6].store(true);
    engine->impl()->cableGain[6].store(std::numeric_limits<float>::quiet_NaN());
    std::string frame;
    ASSERT_TRUE(server->meterFrameGuarded(frame));
    EXPECT_NE(frame.find(R"({"cable":6,"peakL":0.0000,"peakR":0.0000,"clip":false,"gain":0.000,)"), std::string::npos) << frame;
}

}  // namespace
}  // namespace kova::test

namespace kova::test {
namespace {

TEST_F(StatusTest, LoadProgressShowsTheRecordOfTheNewestLoad) {
    // The null kind is reported as "plugin". The generation is sent as a quoted string, and 0.4567
    // is rounded to three decimals, 0.457.
    const std::uint64_t generation = engine->beginLoadProgress(4, nullptr, "pi-7", "FakeEq");
    engine->updateLoadProgress(generation, "initializing", true, 0.4567f, false);
    std::string reply = server->handleRequest(R"({"cmd":"getStatus"})");
    EXPECT_NE(reply.find(R"("loadProgress":{"active":true,"generation":")" + std::to_string(generation) +
                         R"(","cable":4,"kind":"plugin","instanceId":"pi-7","name":"FakeEq","phase":"initializing",)"
                         R"("progress":0.457,"indeterminate":false})"),
              std::string::npos)
        << reply;
    // This load begins while the first was never ended, and it takes over the record. Its empty
    // instance id drops that member altogether, and without a known progress the value is null
    // rather than 0.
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
