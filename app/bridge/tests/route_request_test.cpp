/*
 * Pins down the engine client's decisions that need no running engine. A table sends request texts
 * through the router and compares lane, command, cable and flags. Further tests cover the shape of
 * replies and the timing of connection attempts, engine starts and idle waits. The timing
 * functions receive the clock value or elapsed times as arguments, so exact limits and the wrap of
 * the 32-bit millisecond counter can be tested without waiting.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/bridge/engine_client/engine_client.h"

namespace {

using Kind = EngineClient::LaneKind;

// One request text and what must come of it. The reply flags and noReconcile are read from the
// route itself, while readOnly and poll are asked separately with the command the route found.
struct RouteRow {
    const char* json;
    Kind lane;
    const char* command;
    int cable;
    bool longReply;
    bool mediumReply;
    bool readOnly;
    bool noReconcile;
    bool poll;
};

class RouteRequestTable : public ::testing::TestWithParam<RouteRow> {};

TEST_P(RouteRequestTable, RoutesAndFlagsTheRequest) {
    const RouteRow& row = GetParam();
    // The poll and read-only checks below use this route's command, so they also cover the empty
    // command of a request that cannot be read.
    const auto route = EngineClient::routeRequest(row.json);
    EXPECT_EQ(route.lane, row.lane);
    EXPECT_EQ(route.command, juce::String(row.command));
    EXPECT_EQ(route.cable, row.cable);
    EXPECT_EQ(route.longReply, row.longReply);
    EXPECT_EQ(route.mediumReply, row.mediumReply);
    EXPECT_EQ(route.noReconcile, row.noReconcile);
    EXPECT_EQ(EngineClient::isReadOnlyCommand(route.command), row.readOnly);
    EXPECT_EQ(EngineClient::isPollCommand(route.command), row.poll);
}

// Without a string cmd in an object, everything falls back: General, empty command, cable -1 even
// where a cable is given. A cable counts only as an integer that fits an int, so 3.0, "3" and
// 4294967296 give -1, while -2147483648 is kept. Command names are case-sensitive: "GetCables" is
// no poll. A long reply does not imply the Heavy lane, as loadPluginPreset shows, and
// getPluginState is read-only without being a poll. Test names come from the row index, so
// inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Rows, RouteRequestTable, ::testing::Values(
    RouteRow{R"({"cable":2})", Kind::General, "", -1, false, false, false, false, false},
    RouteRow{R"({"cmd":7,"cable":2})", Kind::General, "", -1, false, false, false, false, false},
    RouteRow{R"(["getStatus"])", Kind::General, "", -1, false, false, false, false, false},
    RouteRow{"not json", Kind::General, "", -1, false, false, false, false, false},
    RouteRow{R"({"cmd":"setMute","cable":3})", Kind::General, "setMute", 3, false, false, false, false, false},
    RouteRow{R"({"cmd":"setMute","cable":3.0})", Kind::General, "setMute", -1, false, false, false, false, false},
    RouteRow{R"({"cmd":"setMute","cable":"3"})", Kind::General, "setMute", -1, false, false, false, false, false},
    RouteRow{R"({"cmd":"setMute","cable":4294967296})", Kind::General, "setMute", -1, false, false, false, false, false},
    RouteRow{R"({"cmd":"setMute","cable":-2147483648})", Kind::General, "setMute", -2147483648, false, false, false, false, false},
    RouteRow{R"({"cmd":"addExternalPlugin"})", Kind::Heavy, "addExternalPlugin", -1, true, false, false, false, false},
    RouteRow{R"({"cmd":"setChannelInstrument"})", Kind::Heavy, "setChannelInstrument", -1, true, false, false, false, false},
    RouteRow{R"({"cmd":"restoreChain","cable":1})", Kind::Heavy, "restoreChain", 1, true, false, false, false, false},
    RouteRow{R"({"cmd":"openPluginEditor"})", Kind::Heavy, "openPluginEditor", -1, true, false, false, true, false},
    RouteRow{R"({"cmd":"openInstrumentEditor"})", Kind::Heavy, "openInstrumentEditor", -1, true, false, false, true, false},
    RouteRow{R"({"cmd":"removePlugin"})", Kind::Heavy, "removePlugin", -1, true, false, false, false, false},
    RouteRow{R"({"cmd":"closePluginEditor"})", Kind::Heavy, "closePluginEditor", -1, true, false, false, false, false},
    RouteRow{R"({"cmd":"closeInstrumentEditor"})", Kind::Heavy, "closeInstrumentEditor", -1, true, false, false, false, false},
    RouteRow{R"({"cmd":"loadPluginPreset"})", Kind::General, "loadPluginPreset", -1, true, false, false, false, false},
    RouteRow{R"({"cmd":"setRoute"})", Kind::General, "setRoute", -1, false, true, false, false, false},
    RouteRow{R"({"cmd":"getPluginState"})", Kind::General, "getPluginState", -1, false, false, true, false, false},
    RouteRow{R"({"cmd":"GetCables"})", Kind::General, "GetCables", -1, false, false, false, false, false},
    RouteRow{R"({"cmd":"setEditorHost"})", Kind::General, "setEditorHost", -1, false, false, false, true, false},
    RouteRow{R"({"cmd":"resyncMonitor"})", Kind::General, "resyncMonitor", -1, false, false, false, true, false},
    RouteRow{R"({"cmd":"getStatus"})", Kind::Status, "getStatus", -1, false, false, true, false, true},
    RouteRow{R"({"cmd":"getAppIcons"})", Kind::Icons, "getAppIcons", -1, false, false, true, false, true},
    RouteRow{R"({"cmd":"getMidiControlEvents"})", Kind::General, "getMidiControlEvents", -1, false, false, true, false, true},
    RouteRow{R"({"cmd":"getCables"})", Kind::General, "getCables", -1, false, false, true, false, true},
    RouteRow{R"({"cmd":"getRoutes"})", Kind::General, "getRoutes", -1, false, false, true, false, true},
    RouteRow{R"({"cmd":"listDevices"})", Kind::General, "listDevices", -1, false, false, true, false, true},
    RouteRow{R"({"cmd":"listMidiDevices"})", Kind::General, "listMidiDevices", -1, false, false, true, false, true},
    RouteRow{R"({"cmd":"getPluginTelemetry"})", Kind::General, "getPluginTelemetry", -1, false, false, true, false, true},
    RouteRow{R"({"cmd":"listDriverEndpoints"})", Kind::General, "listDriverEndpoints", -1, false, false, true, false, true}),
    [](const ::testing::TestParamInfo<RouteRow>& row) { return "Row" + std::to_string(row.index); });

TEST(UncertainOutcomeReply, HasItsKeysInOrder) {
    // The token 42 must come out as a string, while the cable stays a number. The quote inside the
    // command name has to be escaped, or the reply would not parse.
    EXPECT_EQ(EngineClient::uncertainOutcomeReply(42, "set\"Mute", -1, true).toStdString(),
              R"({"ok":false,"error":"engine outcome uncertain; reconciliation required","reconcileRequired":true,)"
              R"("reconcileToken":"42","reconcileCommand":"set\"Mute","reconcileCable":-1,"reconcileHeavy":true})");
}

TEST(ValidReply, NeedsAnObjectWithABooleanOk) {
    EXPECT_TRUE(EngineClient::isValidReply(R"({"ok":false,"error":"unknown command"})"));
    EXPECT_TRUE(EngineClient::isValidReply(R"({"ok":true,"data":[]})"));
    // ok must be a real boolean: 1 and "true" are refused, and so is an array that wraps a good
    // reply.
    for (const char* text : {"", "[]", "null", "{}", R"({"ok":1})", R"({"ok":"true"})", "not json", R"([{"ok":true}])"}) {
        EXPECT_FALSE(EngineClient::isValidReply(text)) << text;
    }
}

TEST(ValidReply, NestsNoDeeperThanTheEngineReader) {
    // Builds a reply nested exactly levels deep. The outer object is the first level, so levels -
    // 1 arrays go inside it: 128 means 127 arrays.
    const auto reply = [](int levels, char open, char close) {
        return R"({"ok":true,"data":)" + std::string(static_cast<std::size_t>(levels - 1), open) +
               std::string(static_cast<std::size_t>(levels - 1), close) + "}";
    };
    EXPECT_TRUE(EngineClient::isValidReply(reply(128, '[', ']')));
    EXPECT_FALSE(EngineClient::isValidReply(reply(129, '[', ']')));
    // Far past the limit, to show that depth is refused early. A recursive parser without a limit
    // could exhaust the stack here and crash instead of returning false.
    EXPECT_FALSE(EngineClient::isValidReply(reply(1000000, '[', ']')));
    EXPECT_FALSE(EngineClient::isValidReply(R"({"ok":true,"data":)" + std::string(200000, '{') + "}"));
    // Brackets inside strings are text.
    EXPECT_TRUE(EngineClient::isValidReply(R"({"ok":true,"data":")" + std::string(1000, '[') + R"("})"));
}

TEST(ConnectPacing, SpacesAttemptsAcrossTheCounterWrap) {
    EXPECT_TRUE(EngineClient::connectAttemptAllowed(false, 0, 0, 0));
    // The normal gap is 1000 ms: 999 is too soon and 1000 is allowed. When the first argument is
    // false there is no earlier attempt to measure from, so the other values do not matter.
    EXPECT_FALSE(EngineClient::connectAttemptAllowed(true, 1000, 1999, 0));
    EXPECT_TRUE(EngineClient::connectAttemptAllowed(true, 1000, 2000, 0));
    EXPECT_FALSE(EngineClient::connectAttemptAllowed(true, 0xFFFFFF00u, 0x000002E7u, 0));  // 999 ms across the wrap
    // 0x2E8 minus 0xFFFFFF00 in 32-bit unsigned arithmetic is 0x3E8, which is 1000 ms. Comparing
    // the two times directly would fail here, since the later one is the smaller number.
    EXPECT_TRUE(EngineClient::connectAttemptAllowed(true, 0xFFFFFF00u, 0x000002E8u, 0));
    EXPECT_FALSE(EngineClient::connectAttemptAllowed(true, 0xFFFFFFF0u, 0x000000E9u, 3));  // 249 ms, fast
    // A last argument of 3 shortens the gap to 250 ms: 0xEA plus the 0x10 before the wrap is 0xFA,
    // or 250.
    EXPECT_TRUE(EngineClient::connectAttemptAllowed(true, 0xFFFFFFF0u, 0x000000EAu, 3));
}

}  // namespace

namespace {

// Start decisions when the status lane asks every second: the counter starts just before
// its wrap, so every spacing is measured across it.
TEST(SpawnBackoffTest, StartsAreSpacedFiveTenTwentyFortyThenSixtySeconds) {
    EngineClient::SpawnBackoff backoff;
    // The counter wraps between the second and the third second: origin + 2000 is the largest
    // value, and origin + 3000 is 999.
    const juce::uint32 origin = 0xFFFFFFFFu - 2000u;
    std::vector<juce::uint32> startsAtSeconds;
    for (juce::uint32 second = 0; second <= 200; ++second) {
        // Each call may change the back-off state, so the decision is asked once per simulated
        // second and a yes counts as a start.
        if (EngineClient::takeSpawnDecision(backoff, origin + second * 1000u)) startsAtSeconds.push_back(second);
    }
    // The gaps are 5, 10, 20, 40, 60 and 60 seconds. The next start would come at 255, beyond the
    // loop.
    EXPECT_EQ(startsAtSeconds, (std::vector<juce::uint32>{0, 5, 15, 35, 75, 135, 195}));
}

TEST(SpawnBackoffTest, AMinuteOfConnectionStartsTheSequenceOver) {
    EngineClient::SpawnBackoff backoff;
    const juce::uint32 origin = 0xFFFFF000u;
    ASSERT_TRUE(EngineClient::takeSpawnDecision(backoff, origin));
    // Exactly five seconds after the first start, the earliest moment a second one is allowed. The
    // counter has wrapped in between, as the origin lies 4096 ms before the wrap.
    ASSERT_TRUE(EngineClient::takeSpawnDecision(backoff, origin + 5000u));
    // Connected since origin + 6000, this is 59999 ms, one short of the minute, so the step stays
    // where the two starts left it.
    EngineClient::resetSpawnBackoffAfterConnection(backoff, true, origin + 6000u, origin + 65999u);
    EXPECT_EQ(backoff.step, 1);
    // The full minute has passed, but the lane is not connected, so nothing may be reset.
    EngineClient::resetSpawnBackoffAfterConnection(backoff, false, origin + 6000u, origin + 66000u);
    EXPECT_EQ(backoff.step, 1);
    // Connected for exactly 60000 ms, which is enough. The whole state goes back to its beginning,
    // not just the step.
    EngineClient::resetSpawnBackoffAfterConnection(backoff, true, origin + 6000u, origin + 66000u);
    EXPECT_FALSE(backoff.spawnedBefore);
    EXPECT_EQ(backoff.step, 0);
    EXPECT_TRUE(EngineClient::takeSpawnDecision(backoff, origin + 66001u));  // at once, not after 10 s
}

// An idle lane sleeps until what it does on its own is due, and for good when nothing is.
TEST(LaneIdleWait, SleepsUntilTheFirstThingOfItsOwnIsDue) {
    using State = EngineClient::LaneIdleState;
    struct Case {
        const char* what;
        State state;
        // A wait of -1 means no time limit. What is already due gives 1, never 0 or a negative
        // number that could be mistaken for sleeping for good.
        int waitMs;
    };
    // The earlier of two due times wins. In "back-off reset first" the keep-alive is due in 25000
    // - 100 = 24900 ms but the reset in 60000 - 59000 = 1000 ms, so the wait is 1000. In
    // "keep-alive first" it is 25000 - 24000 = 1000 against 50000. A disconnected lane ignores
    // both, even when they are overdue, and a fast reconnect waits the 250 ms of the short connect
    // gap.
    const Case cases[] = {
        {"disconnected", State{false, false, true, 30000, 25000, true, 70000}, -1},
        {"fast reconnect", State{true, false, true, 0, 25000, false, 0}, 250},
        {"connected, no keep-alive", State{false, true, false, 100, 25000, false, 100}, -1},
        {"keep-alive ahead", State{false, true, true, 5000, 25000, false, 5000}, 20000},
        {"keep-alive due", State{false, true, true, 25000, 25000, false, 25000}, 1},
        {"keep-alive overdue", State{false, true, true, 90000, 25000, false, 90000}, 1},
        {"back-off reset first", State{false, true, true, 100, 25000, true, 59000}, 1000},
        {"keep-alive first", State{false, true, true, 24000, 25000, true, 10000}, 1000},
        {"back-off reset only", State{false, true, false, 0, 25000, true, 0}, 60000},
        {"back-off reset due", State{false, true, false, 0, 25000, true, 61000}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(EngineClient::laneIdleWaitMs(c.state), c.waitMs) << c.what;
}

}  // namespace
