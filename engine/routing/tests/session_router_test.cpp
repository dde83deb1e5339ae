#include "engine/routing/session_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace kova {
namespace {

TEST(SessionRouter, StartsStopsAndRestartsAndStopIsIdempotent) {
    SessionRouter router;
    router.stop();  // never started: nothing to do
    EXPECT_FALSE(router.routesReady());

    ASSERT_TRUE(router.start());
    EXPECT_TRUE(router.start());  // already started
    EXPECT_FALSE(router.isSupported());
    EXPECT_TRUE(router.duckForTesting(0, true));  // the worker serves requests

    router.stop();
    router.stop();
    EXPECT_FALSE(router.routesReady());
    EXPECT_FALSE(router.duckForTesting(0, true));  // no worker any more

    ASSERT_TRUE(router.start());
    EXPECT_TRUE(router.duckForTesting(1, false));
    router.stop();
    router.destroyState();
    router.destroyState();
    router.stop();  // without a state
}

TEST(SessionRouter, RouteRequestsAreQueuedOnlyForCablesZeroToNine) {
    SessionRouter router;
    ASSERT_TRUE(router.start());
    EXPECT_TRUE(router.setRoutes(0, {"C:\\Apps\\a.exe", "C:\\Apps\\a.exe"}));
    EXPECT_TRUE(router.setRoutes(9, {"C:\\Apps\\b.exe"}));
    EXPECT_TRUE(router.clearRoutes(9));
    EXPECT_FALSE(router.setRoutes(10, {"C:\\Apps\\b.exe"}));
    EXPECT_FALSE(router.clearRoutes(10));
    EXPECT_FALSE(router.setRoutes(3, std::vector<std::string>(257, "C:\\Apps\\c.exe")));
    EXPECT_TRUE(router.copyRouteSnapshot().empty());  // nothing is applied in this world
}

TEST(SessionRouter, WorkerNotReadyWithinTwoSecondsFailsTheStart) {
    SessionRouter router;
    router.delayReadyForTesting(2600);
    EXPECT_FALSE(router.start());
    EXPECT_FALSE(router.duckForTesting(0, true));
    router.delayReadyForTesting(0);
    EXPECT_TRUE(router.start());
}

TEST(SessionRouter, StopAbandonsAWorkerStuckInAnAudioServiceCall) {
    const std::size_t abandonedBefore = SessionRouter::abandonedStatesForTesting();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto stuckCallReturned = std::make_shared<std::promise<void>>();
    std::future<void> returned = stuckCallReturned->get_future();
    auto router = std::make_unique<SessionRouter>();
    ASSERT_TRUE(router->start());
    router->stallWorkerForTesting([released, stuckCallReturned] {
        released.wait();
        stuckCallReturned->set_value();
    });

    router->stop();  // gives up after 5000 ms
    EXPECT_EQ(SessionRouter::abandonedStatesForTesting(), abandonedBefore + 1);

    // The router carries on with a fresh state while the old worker is still stuck.
    ASSERT_TRUE(router->start());
    EXPECT_TRUE(router->duckForTesting(2, true));
    router.reset();

    release.set_value();
    returned.wait();  // the abandoned worker got out of its call and ends on its own
}

// The engine replaces the hook while the worker may be calling it: every call reaches
// exactly one complete hook.
TEST(SessionRouter, DuckHookSurvivesConcurrentReplacement) {
    SessionRouter router;
    ASSERT_TRUE(router.start());
    auto calls = std::make_shared<std::atomic<int>>(0);
    router.setRouteDuckHook([calls](std::uint32_t, bool) { calls->fetch_add(1); });

    constexpr int kRounds = 2000;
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
    int served = 0;
    for (int i = 0; i < kRounds; ++i) served += router.duckForTesting(static_cast<std::uint32_t>(i % 10), i % 2 == 0);
    done.store(true);
    replacer.join();
    EXPECT_EQ(served, kRounds);
    EXPECT_EQ(calls->load(), kRounds);
}

TEST(SessionRouter, DuckHookMayReplaceItselfAndSeesCableAndDirection) {
    SessionRouter router;
    ASSERT_TRUE(router.start());
    std::vector<std::pair<std::uint32_t, bool>> seen;
    router.setRouteDuckHook([&](std::uint32_t cable, bool duck) {
        seen.emplace_back(cable, duck);
        router.setRouteDuckHook([&](std::uint32_t c, bool d) { seen.emplace_back(c + 100, d); });
    });
    ASSERT_TRUE(router.duckForTesting(4, true));
    ASSERT_TRUE(router.duckForTesting(4, false));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(4u, true));
    EXPECT_EQ(seen[1], std::make_pair(104u, false));
}

}  // namespace
}  // namespace kova
