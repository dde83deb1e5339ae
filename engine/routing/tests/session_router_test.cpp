#include "engine/routing/audio_session_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/routing/tests/router_fixture.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"

namespace kova {
namespace {

using namespace router_test;

class SessionRouterTest : public RouterWorldTest {
protected:
    bool snapshotHas(const SessionRouter& router, std::uint32_t cable, const std::string& appId) {
        for (const RouteSnapshotEntry& entry : router.copyRouteSnapshot())
            if (entry.cable == cable && entry.appId == appId) return true;
        return false;
    }
};

constexpr const char* kPlayer = "C:\\Apps\\Player\\player.exe";
constexpr const char* kPlayerId = "c:/apps/player/player.exe";
constexpr const char* kOther = "C:\\Apps\\Other\\other.exe";
constexpr const char* kOtherId = "c:/apps/other/other.exe";

TEST_F(SessionRouterTest, StartsStopsAndRestartsAndStopIsIdempotent) {
    SessionRouter router;
    router.stop();  // never started: nothing to do
    EXPECT_FALSE(router.routesReady());

    ASSERT_TRUE(router.start());
    EXPECT_TRUE(router.start());  // already started
    EXPECT_TRUE(waitFor([&] { return router.routesReady(); }));
    EXPECT_TRUE(router.isSupported());
    EXPECT_TRUE(router.copyRouteSnapshot().empty());

    router.stop();
    router.stop();
    EXPECT_FALSE(router.routesReady());

    ASSERT_TRUE(router.start());
    EXPECT_TRUE(waitFor([&] { return router.routesReady(); }));
    router.stop();
    router.destroyState();
    router.destroyState();
    router.stop();  // without a state
}

TEST_F(SessionRouterTest, RequestsAreRefusedOutsideTheirLimits) {
    SessionRouter router;
    ASSERT_TRUE(router.start());
    struct Case {
        std::uint32_t cable;
        std::vector<std::string> ids;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {0, {kPlayerId, kPlayerId}, true},
        {9, {kOtherId}, true},
        {10, {kOtherId}, false},
        {3, std::vector<std::string>(257, kOtherId), false},
        {3, {"C:/Apps/Upper.exe"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(router.setRoutes(c.cable, c.ids), c.accepted) << c.cable;
    EXPECT_TRUE(router.clearRoutes(9));
    EXPECT_FALSE(router.clearRoutes(10));
    // The set and the clear of cable 9 may land in two passes; the snapshot settles on one route.
    EXPECT_TRUE(waitFor([&] { return snapshotHas(router, 0, kPlayerId) && router.copyRouteSnapshot().size() == 1u; }))
        << "duplicates kept once, cable 9 cleared again; routes: " << router.copyRouteSnapshot().size();
}

TEST_F(SessionRouterTest, RequestsWithinTheCoalescingWindowMakeOnePassWithTheLaterList) {
    auto player = play(kPlayer);
    auto other = play(kOther);
    ASSERT_TRUE(sa::installVirtualEndpoints());
    audio_test::EngineLogCapture log;
    SessionRouter router;
    ASSERT_TRUE(router.start());
    ASSERT_TRUE(waitFor([&] { return router.routesReady(); }));
    ASSERT_TRUE(router.setRoutes(3, {kPlayerId}));
    ASSERT_TRUE(router.setRoutes(3, {kOtherId}));
    ASSERT_TRUE(waitFor([&] { return setsOf(other->pid()).size() == 3; }));
    ASSERT_TRUE(waitFor([&] { return snapshotHas(router, 3, kOtherId); }));
    router.stop();
    EXPECT_EQ(setsOf(other->pid()), threeRoles(sa::virtualEndpointId(3, 0)));
    EXPECT_TRUE(setsOf(player->pid()).empty());
    EXPECT_FALSE(log.has("\"c:/apps/player/player.exe\""));
    EXPECT_EQ(manifest().find(kPlayerId), std::string::npos);
    EXPECT_NE(manifest().find(kOtherId), std::string::npos);
}

TEST_F(SessionRouterTest, AnOldWindowsBuildStartsUnsupportedAndRecordsRoutesPending) {
    modules::setKnobs({.build = 16298});
    auto player = play(kPlayer);
    ASSERT_TRUE(sa::installVirtualEndpoints());
    SessionRouter router;
    ASSERT_TRUE(router.start());
    EXPECT_FALSE(router.isSupported());
    EXPECT_TRUE(router.setRoutes(4, {kPlayerId}));
    ASSERT_TRUE(waitFor([&] { return snapshotHas(router, 4, kPlayerId); }));
    const std::vector<RouteSnapshotEntry> routes = router.copyRouteSnapshot();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_TRUE(routes[0].running);
    EXPECT_FALSE(routes[0].honored) << "the route could not be made";
    router.stop();
    EXPECT_TRUE(setsOf(player->pid()).empty());
    EXPECT_NE(manifest().find(kPlayerId), std::string::npos);
}

TEST_F(SessionRouterTest, ASlowActivationStillStarts) {
    modules::setKnobs({.activationDelayMs = 2600});
    SessionRouter router;
    ASSERT_TRUE(router.start());
    EXPECT_FALSE(router.isSupported()) << "still activating after the 2 s wait";
    EXPECT_TRUE(waitFor([&] { return router.isSupported() && router.routesReady(); }));
}

TEST_F(SessionRouterTest, AnUnwritableRoamingFolderRefusesClearsButAcceptsRoutes) {
    SessionRouter router;
    ASSERT_TRUE(router.start());
    ASSERT_TRUE(waitFor([&] { return router.routesReady(); })) << "the manifest was read";
    ::setenv("APPDATA", "C:\\Missing\\Roaming", 1);
    EXPECT_FALSE(router.clearRoutes(2));
    // Accepted although it cannot be saved, as the router is defined.
    EXPECT_TRUE(router.setRoutes(2, {kPlayerId}));
    EXPECT_TRUE(waitFor([&] { return snapshotHas(router, 2, kPlayerId); }));
    ::setenv("APPDATA", "C:\\Users\\user\\AppData\\Roaming", 1);
    EXPECT_FALSE(test::fileExists(routingFile("routing_clear_pending.json")));
}

// The engine ended after a clear reached the journal but before the manifest: the next
// start completes the clear for the running application and then retires the line.
TEST_F(SessionRouterTest, ARecoveredClearCompletesAndLeavesTheJournal) {
    auto player = play(kPlayer);
    ASSERT_TRUE(sa::installVirtualEndpoints());
    writeRoutingFile("routing_manifest.json", manifestLine(kPlayerId, 5) + manifestLine(kOtherId, 5));
    writeRoutingFile("routing_clear_pending.json", "{\"cable\":5}\r\n");
    audio_test::EngineLogCapture log;
    SessionRouter router;
    ASSERT_TRUE(router.start());
    ASSERT_TRUE(waitFor([&] { return !test::fileExists(routingFile("routing_clear_pending.json")); }));
    ASSERT_TRUE(waitFor([&] { return router.routesReady(); }));
    EXPECT_TRUE(router.copyRouteSnapshot().empty());
    router.stop();
    EXPECT_EQ(setsOf(player->pid()), threeRoles(u""));
    EXPECT_EQ(manifest().find(kPlayerId), std::string::npos);
    EXPECT_NE(manifest().find(kOtherId), std::string::npos);
    EXPECT_NE(manifest().find("\"revert_pending\":1"), std::string::npos) << "the other app is not running";
    EXPECT_TRUE(log.has("[router] recovered 1 pending cable clear(s); 2 route(s) marked revert-pending\n"));
    EXPECT_TRUE(log.has("[router] completed deferred unroute of \"c:/apps/player/player.exe\"\n"));
}

// A clear asked for while the pass of an earlier clear of the same cable runs keeps its
// journal line when that pass retires.
TEST_F(SessionRouterTest, ANewerClearKeepsItsJournalLine) {
    writeRoutingFile("routing_manifest.json", manifestLine(kPlayerId, 5));
    SessionRouter router;
    std::atomic<int> calls{0};
    std::atomic<bool> lineKeptAtRelease{false};
    std::atomic<bool> released{false};
    router.setRouteDuckHook([&](std::uint32_t, bool duck) {
        if (calls.fetch_add(1) == 0) {
            EXPECT_TRUE(duck);
            EXPECT_TRUE(router.clearRoutes(5));
        } else if (!duck && !released.load()) {
            lineKeptAtRelease = test::readFile(routingFile("routing_clear_pending.json")) == "{\"cable\":5}\r\n";
            released = true;  // after the reading, which the test thread looks at next
        }
    });
    ASSERT_TRUE(router.start());
    ASSERT_TRUE(waitFor([&] { return router.routesReady(); })) << "the journal was read";
    ASSERT_TRUE(router.clearRoutes(5));
    ASSERT_TRUE(waitFor([&] { return released.load(); }));
    EXPECT_TRUE(lineKeptAtRelease.load()) << "the first pass's release came after its retirement";
    ASSERT_TRUE(waitFor([&] { return !test::fileExists(routingFile("routing_clear_pending.json")); }))
        << "the second pass retires it";
}

TEST_F(SessionRouterTest, AnUnreadableJournalIsLeftUntilTheNextClearRewritesIt) {
    writeRoutingFile("routing_clear_pending.json", "{\"cable\":12}\r\n");
    audio_test::EngineLogCapture log;
    SessionRouter router;
    ASSERT_TRUE(router.start());
    ASSERT_TRUE(waitFor([&] { return router.routesReady(); }));
    ASSERT_TRUE(router.setRoutes(1, {kPlayerId}));
    ASSERT_TRUE(waitFor([&] { return snapshotHas(router, 1, kPlayerId); }));
    EXPECT_EQ(test::readFile(routingFile("routing_clear_pending.json")), "{\"cable\":12}\r\n");
    ASSERT_TRUE(router.clearRoutes(1));
    EXPECT_EQ(test::readFile(routingFile("routing_clear_pending.json")), "{\"cable\":1}\r\n");
    EXPECT_TRUE(waitFor([&] { return !test::fileExists(routingFile("routing_clear_pending.json")); }));
    router.stop();
    EXPECT_TRUE(log.has("[router] clear-tombstone journal unreadable \xE2\x80\x94 pending clears not recovered\n"));
}

// A manifest another handle holds without sharing is a passing fault: routes stay not ready
// and the file untouched until it reads.
TEST_F(SessionRouterTest, AnUnreadableManifestKeepsRoutesNotReady) {
    writeRoutingFile("routing_manifest.json", manifestLine(kOtherId, 2));
    std::u16string wide;
    p::utf8ToUtf16(std::string(kRoamingKova) + "\\routing_manifest.json", wide);
    const p::HANDLE held =
        p::CreateFileW(wide.c_str(), p::GENERIC_READ, 0, nullptr, p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, p::INVALID_HANDLE_VALUE);
    SessionRouter router;
    ASSERT_TRUE(router.start());
    ASSERT_TRUE(router.setRoutes(1, {kPlayerId}));
    platform::Sleep(400);
    EXPECT_FALSE(router.routesReady());
    EXPECT_EQ(manifest(), manifestLine(kOtherId, 2));
    p::CloseHandle(held);
    EXPECT_TRUE(waitFor([&] {
        return router.routesReady() && snapshotHas(router, 1, kPlayerId) && snapshotHas(router, 2, kOtherId);
    })) << "the idle pass merges the manifest once it reads";
}

// Fault mended: damaged content is moved aside at once, so routes are ready and saved.
TEST_F(SessionRouterTest, ADamagedManifestIsMovedAsideAndRoutesAreReady) {
    writeRoutingFile("routing_manifest.json", "not json\r\n");
    audio_test::EngineLogCapture log;
    SessionRouter router;
    ASSERT_TRUE(router.start());
    ASSERT_TRUE(waitFor([&] { return router.routesReady(); }));
    ASSERT_TRUE(router.setRoutes(1, {kPlayerId}));
    ASSERT_TRUE(waitFor([&] { return manifest().find(kPlayerId) != std::string::npos; }));
    router.stop();
    EXPECT_EQ(test::readFile(routingFile("routing_manifest.json.bad")), "not json\r\n");
    EXPECT_TRUE(log.has("[router] routing manifest damaged (line 1, offset 0: not one flat JSON object of string and "
                        "integer members) \xE2\x80\x94 moved aside to"));
}

// Fault mended: once stop gave a stuck worker up, that worker's late pass writes no file
// and makes no further policy call, so the newer worker's manifest survives.
TEST_F(SessionRouterTest, StopAbandonsAWorkerStuckInAnAudioServiceCall) {
    auto player = play(kPlayer);
    ASSERT_TRUE(sa::installVirtualEndpoints());
    audio_test::EngineLogCapture log;
    auto router = std::make_unique<SessionRouter>();
    ASSERT_TRUE(router->start());
    p::policy_config_host::setCallDelayMs(10000);
    ASSERT_TRUE(router->setRoutes(4, {kPlayerId}));
    ASSERT_TRUE(waitFor([&] { return setsOf(player->pid()).size() == 1; }));
    const p::ULONGLONG blockedAt = p::GetTickCount64();

    router->stop();  // gives up after 5000 ms
    const p::ULONGLONG stopped = p::GetTickCount64() - blockedAt;
    EXPECT_GE(stopped, 4900u);
    EXPECT_LT(stopped, 9500u);
    p::policy_config_host::setCallDelayMs(0);

    // The router carries on with a fresh state while the old worker is still stuck.
    ASSERT_TRUE(router->start());
    ASSERT_TRUE(router->setRoutes(6, {kOtherId}));
    ASSERT_TRUE(waitFor([&] { return manifest().find(kOtherId) != std::string::npos; }));

    // The stuck call returns after its 10 s; give the old pass time to run to its end.
    ASSERT_TRUE(waitFor([&] { return p::GetTickCount64() - blockedAt > 11500; }));
    router->stop();
    EXPECT_NE(manifest().find(kOtherId), std::string::npos);
    // The stuck call may have redirected the player: the newer worker learned that from the
    // intent on disk, keeps the route and applied it whole; the old worker added nothing.
    EXPECT_NE(manifest().find(kPlayerId), std::string::npos);
    EXPECT_FALSE(test::fileExists(routingFile("routing_manifest.json.tmp")));
    std::vector<std::string> sets = threeRoles(sa::virtualEndpointId(4, 0));
    sets.insert(sets.begin(), sets.front());
    EXPECT_EQ(setsOf(player->pid()), sets) << "no role after the stuck one";
    EXPECT_TRUE(log.has("[router] stop(): worker stuck in an audiosrv call \xE2\x80\x94 abandoning it (router state "
                        "intentionally leaked)\n"));
}

TEST_F(SessionRouterTest, AWorkerExceptionDisablesRouting) {
    audio_test::EngineLogCapture log;
    SessionRouter router;
    router.setRouteDuckHook([](std::uint32_t, bool) { throw std::runtime_error("hook failed"); });
    ASSERT_TRUE(router.start());
    ASSERT_TRUE(waitFor([&] { return router.routesReady(); }));
    ASSERT_TRUE(router.setRoutes(2, {kPlayerId}));
    ASSERT_TRUE(waitFor([&] { return !router.isSupported(); }));
    EXPECT_FALSE(router.routesReady());
    router.stop();
    EXPECT_TRUE(log.has("[router] worker failed; routing disabled without terminating audio\n"));
    ASSERT_TRUE(router.start()) << "a later start runs a new worker";
    EXPECT_TRUE(router.isSupported());
}

// The engine replaces the hook while the worker may be calling it: every call reaches
// exactly one complete hook.
TEST_F(SessionRouterTest, DuckHookSurvivesConcurrentReplacement) {
    SessionRouter router;
    auto calls = std::make_shared<std::atomic<int>>(0);
    router.setRouteDuckHook([calls](std::uint32_t, bool) { calls->fetch_add(1); });
    ASSERT_TRUE(router.start());
    std::atomic<bool> done{false};
    std::thread replacer([&] {
        int generation = 0;
        while (!done.load()) {
            auto payload = std::make_shared<std::vector<int>>(16, ++generation);
            router.setRouteDuckHook([calls, payload](std::uint32_t cable, bool) {
                if ((*payload)[cable % 16] > 0) calls->fetch_add(1);
            });
        }
    });
    // Each round gives every cable its only application and takes it away again: one duck
    // and one release per cable and pass.
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        for (std::uint32_t cable = 0; cable < 10; ++cable)
            ASSERT_TRUE(router.setRoutes(cable, {"c:/apps/app" + std::to_string(cable) + ".exe"}));
        ASSERT_TRUE(waitFor([&] { return calls->load() == (2 * round + 1) * 20; })) << calls->load();
        for (std::uint32_t cable = 0; cable < 10; ++cable) ASSERT_TRUE(router.clearRoutes(cable));
        ASSERT_TRUE(waitFor([&] { return calls->load() == (2 * round + 2) * 20; })) << calls->load();
    }
    done.store(true);
    replacer.join();
    platform::Sleep(200);
    EXPECT_EQ(calls->load(), kRounds * 40);
}

// A pass calls the hook it took at its start; a replacement serves the next pass.
TEST_F(SessionRouterTest, DuckHookMayReplaceItselfAndSeesCableAndDirection) {
    SessionRouter router;
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, bool>> seen;
    router.setRouteDuckHook([&](std::uint32_t cable, bool duck) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(cable, duck);
        router.setRouteDuckHook([&](std::uint32_t c, bool d) {
            std::lock_guard<std::mutex> inner(mutex);
            seen.emplace_back(c + 100, d);
        });
    });
    const auto seenCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    };
    ASSERT_TRUE(router.start());
    ASSERT_TRUE(router.setRoutes(4, {kPlayerId}));
    ASSERT_TRUE(waitFor([&] { return seenCount() == 2; }));
    ASSERT_TRUE(router.clearRoutes(4));
    ASSERT_TRUE(waitFor([&] { return seenCount() == 4; }));
    router.stop();
    const std::vector<std::pair<std::uint32_t, bool>> expected = {{4, true}, {4, false}, {104, true}, {104, false}};
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace kova
