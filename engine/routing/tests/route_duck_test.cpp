/*
 * Tests how a cable is ducked around a route change: which changes call for it, how long it lasts
 * and that each duck is released. No real time passes, because the fixture's sleep function moves
 * a counter that the clock function reads, and the hook and the sleeps write into one event list.
 * A pass ducks first, applies next and finishes last; comparing the event list checks that order
 * as well as the waits. The last tests let the hook throw, to see that the other cables are still
 * released.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/routing/route_duck.h"

namespace kova {
namespace {

constexpr const char* kDuckA = "c:/apps/a.exe";
constexpr const char* kDuckB = "c:/apps/b.exe";
const std::u16string kDuckEndpoint = u"{0.0.0.00000000}.{cable-3}";

// A pass's world: a clock that moves only when the pass sleeps, a hook that records, and
// the new application's session appearing on the endpoint at a chosen time.
class RouteDuckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only this function moves the clock, so a loop that polls without sleeping would never
        // reach its deadline.
        context.timing.sleep = [this](std::uint32_t ms) {
            events.push_back("sleep " + std::to_string(ms));
            nowMs += ms;
        };
        context.timing.nowMs = [this] { return nowMs; };
        context.timing.sessionsOn = [this](const std::u16string& endpoint) {
            std::vector<AppEntry> sessions;
            if (endpoint == kDuckEndpoint && nowMs >= sessionAtMs) sessions.push_back({.id = kDuckB, .pid = 7});
            return sessions;
        };
        context.hook = [this](std::uint32_t cable, bool duck) {
            // Recorded before the throw below, so a duck that fails still appears in the list.
            events.push_back((duck ? "duck " : "release ") + std::to_string(cable));
            if (throwOnCable == cable && duck) throw std::runtime_error("hook");
        };
    }
    static RouteEntry entryOn(std::uint32_t cable, bool pending = false) {
        RouteEntry entry;
        entry.cable = cable;
        entry.pending = pending;
        return entry;
    }
    // The calls a real pass makes, in order, with "apply" marking where the routes would be set.
    void pass(const std::map<std::uint32_t, std::vector<std::string>>& requests) {
        duckCables(context, requests, table, {endpoint(3), endpoint(5)});
        events.push_back("apply");
        finishDucks(context, stopRequested);
    }
    static endpoint_control::EndpointInfo endpoint(std::uint32_t cable) {
        endpoint_control::EndpointInfo info;
        info.cable = cable;
        info.active = true;
        info.state = 1;
        info.endpointId = cable == 3 ? kDuckEndpoint : u"{0.0.0.00000000}.{cable-5}";
        return info;
    }

    DuckContext context;
    std::unordered_map<std::string, RouteEntry> table;
    std::vector<std::string> events;
    std::uint64_t nowMs = 1000;
    // Lies between the polls at 1085 and 1125, so the first poll misses the session and the second
    // finds it.
    std::uint64_t sessionAtMs = 1100;
    // No test uses cable 99, so the hook does not throw unless a test changes this.
    std::uint32_t throwOnCable = 99;
    bool stopRequested = false;
};

TEST_F(RouteDuckTest, WhichChangesAreDucked) {
    struct Row {
        const char* name;
        std::unordered_map<std::string, RouteEntry> table;
        std::vector<std::string> requested;
        bool ducked;
        std::string newApp;
    };
    // The rows show the rule for cable 3: a duck is needed when it goes from no application to
    // one, or from one to none. A replacement or a second application needs none. Pending and
    // revert-pending entries do not count as playing there, and neither does an entry on another
    // cable.
    const std::vector<Row> rows = {
        {"single new app on an empty cable", {}, {kDuckB}, true, kDuckB},
        {"A replaced by B", {{kDuckA, entryOn(3)}}, {kDuckB}, false, ""},
        {"only app removed", {{kDuckA, entryOn(3)}}, {}, true, ""},
        {"second app added", {{kDuckA, entryOn(3)}}, {kDuckA, kDuckB}, false, ""},
        {"repeat of an applied route", {{kDuckA, entryOn(3)}}, {kDuckA}, false, ""},
        {"repeat of a pending route", {{kDuckA, entryOn(3, true)}}, {kDuckA}, true, kDuckA},
        {"taken over from another cable", {{kDuckB, entryOn(5)}}, {kDuckB}, true, kDuckB},
        {"revert-pending entries do not count", {{kDuckA, [] {
                                                      RouteEntry e = entryOn(3);
                                                      e.revertPending = true;
                                                      return e;
                                                  }()}},
         {kDuckB}, true, kDuckB},
        {"nothing requested, nothing routed", {}, {}, false, ""},
    };
    for (const Row& row : rows) {
        // A marker that shows whether the argument was written: it must survive when no duck is
        // needed, and become empty when the only application is removed.
        std::string newApp = "untouched";
        const bool ducked = needsDuck(row.table, 3, row.requested, newApp);
        EXPECT_EQ(ducked, row.ducked) << row.name;
        EXPECT_EQ(newApp, row.ducked ? row.newApp : "untouched") << row.name;
    }
}

TEST_F(RouteDuckTest, ANewApplicationIsWatchedUntilItsSessionMoves) {
    pass({{3, {kDuckB}}});
    // 1000 + 45 → apply → polls at 1085, 1125: the session is there from 1100.
    EXPECT_EQ(events, (std::vector<std::string>{"duck 3", "sleep 45", "apply", "sleep 40", "sleep 40", "release 3"}));
}

TEST_F(RouteDuckTest, ASessionThatNeverMovesIsReleasedAtTheDeadline) {
    // The largest 64-bit value, which the clock never reaches.
    sessionAtMs = ~0ull;
    pass({{3, {kDuckB}}});
    std::size_t polls = 0;
    for (const std::string& e : events) polls += e == "sleep 40";
    EXPECT_EQ(polls, 12u);  // 480 ms of 40 ms polls
    EXPECT_EQ(events.back(), "release 3");
    // 1045 is the starting time of 1000 plus the 45 ms between duck and apply; the deadline is
    // counted from there.
    EXPECT_GE(nowMs - 1045, 480u);
}

TEST_F(RouteDuckTest, AClearWaitsSixtyMillisecondsAndAStopSkipsTheWatch) {
    table[kDuckA] = entryOn(3);
    // With the list empty there is no new session to watch for, so one fixed wait of 60 ms takes
    // the place of the polls.
    pass({{3, {}}});
    EXPECT_EQ(events, (std::vector<std::string>{"duck 3", "sleep 45", "apply", "sleep 60", "release 3"}));

    // A fresh context holds no ducks from the pass before; the copied functions still write to
    // this fixture's events and clock.
    DuckContext again;
    again.hook = context.hook;
    again.timing = context.timing;
    events.clear();
    table.clear();
    duckCables(again, {{3, {kDuckB}}}, table, {endpoint(3)});
    // True stands for a requested stop: the release follows at once, with no "sleep 40" in
    // between.
    finishDucks(again, true);
    EXPECT_EQ(events, (std::vector<std::string>{"duck 3", "sleep 45", "release 3"}));
}

TEST_F(RouteDuckTest, NoHookMeansNoDuckAndNoSleep) {
    context.hook = nullptr;
    pass({{3, {kDuckB}}});
    EXPECT_EQ(events, (std::vector<std::string>{"apply"}));
}

TEST_F(RouteDuckTest, AHookThrowingOnTheSecondCableReleasesTheFirst) {
    throwOnCable = 5;
    EXPECT_THROW(duckCables(context, {{3, {kDuckB}}, {5, {kDuckA}}}, table, {endpoint(3), endpoint(5)}),
                 std::runtime_error);
    // Cable 5 gets no release, because its duck never succeeded, and no sleep follows the failure.
    EXPECT_EQ(events, (std::vector<std::string>{"duck 3", "duck 5", "release 3"}));
    releaseDucks(context);  // a second release does nothing
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(RouteDuckTest, AThrowingReleaseStillReleasesTheOthers) {
    pass({});
    events.clear();
    // The state of a pass with two ducked cables is set by hand, since this hook is only of
    // interest while releasing; duckedCount says how many of the targets are ducked.
    context.targets = {{3, kDuckEndpoint, ""}, {5, u"", ""}};
    context.duckedCount = 2;
    context.hook = [this](std::uint32_t cable, bool duck) {
        events.push_back((duck ? "duck " : "release ") + std::to_string(cable));
        if (cable == 3) throw std::runtime_error("hook");
    };
    releaseDucks(context);
    EXPECT_EQ(events, (std::vector<std::string>{"release 3", "release 5"}));
}

}  // namespace
}  // namespace kova
