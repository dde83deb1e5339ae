// The stand-in policy as the router meets it: a process's default render streams, and
// their sessions, follow its persisted value after the configured delay.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <tuple>
#include <vector>

#include "engine/routing/audio_policy_access.h"
#include "engine/routing/running_audio_apps.h"
#include "engine/routing/audio_session_router.h"
#include "engine/routing/tests/router_fixture.h"

namespace kova {
namespace {

using namespace router_test;

constexpr const char* kPlayer = "C:\\Apps\\Player\\player.exe";
constexpr const char* kPlayerId = "c:/apps/player/player.exe";

class PolicyStreamMove : public RouterWorldTest {
protected:
    void SetUp() override {
        RouterWorldTest::SetUp();
        ASSERT_TRUE(sa::installVirtualEndpoints());
        ASSERT_TRUE(activateAudioPolicyConfig(access));
    }
    void TearDown() override {
        releaseAudioPolicyAccess(access);
        RouterWorldTest::TearDown();
    }
    static bool playsOn(const std::u16string& endpointId, const std::string& appId) {
        for (const AppEntry& entry : listEndpointAudioApps(endpointId))
            if (entry.id == appId) return true;
        return false;
    }
    void setDelay(const std::string& text) {
        ASSERT_TRUE(p::ensureWorldDir("policy"));
        test::writeFile(p::worldPath("policy/stream-move-delay"), text);
    }
    AudioPolicyAccess access;
    const std::u16string cable4 = sa::virtualEndpointId(4, 0);
};

TEST_F(PolicyStreamMove, DelaysTable) {
    struct Row {
        const char* knob;  // empty: the default 50 ms
        std::uint32_t atLeastMs;
        bool moves;
    };
    const Row rows[] = {{"", 50, true}, {"200", 200, true}, {"never", 0, false}};
    for (const Row& row : rows) {
        if (*row.knob) setDelay(row.knob);
        auto player = play(kPlayer);
        ASSERT_TRUE(waitFor([&] { return playsOn(kSpeakers, kPlayerId); }));
        const p::ULONGLONG set = p::GetTickCount64();
        ASSERT_EQ(setProcessDefaultEndpoint(access, static_cast<std::uint32_t>(player->pid()), cable4), p::S_OK);
        if (row.moves) {
            ASSERT_TRUE(waitFor([&] { return playsOn(cable4, kPlayerId); })) << row.knob;
            EXPECT_GE(p::GetTickCount64() - set, row.atLeastMs) << row.knob;
            EXPECT_FALSE(playsOn(kSpeakers, kPlayerId)) << "the session moved with its stream";
        } else {
            p::Sleep(600);
            EXPECT_TRUE(playsOn(kSpeakers, kPlayerId));
            EXPECT_FALSE(playsOn(cable4, kPlayerId));
        }
        // Cleared: back to the role's default.
        ASSERT_EQ(setProcessDefaultEndpoint(access, static_cast<std::uint32_t>(player->pid()), u""), p::S_OK);
        if (row.moves) {
            EXPECT_TRUE(waitFor([&] { return playsOn(kSpeakers, kPlayerId); })) << row.knob;
        }
        player->kill();
    }
}

// The value outlives the process: a restarted application opens its default on the cable,
// and a stream opened on a named endpoint stays where it was opened.
TEST_F(PolicyStreamMove, ARestartedApplicationOpensOnItsValueAndNamedStreamsStay) {
    {
        auto player = play(kPlayer);
        ASSERT_EQ(setProcessDefaultEndpoint(access, static_cast<std::uint32_t>(player->pid()), cable4), p::S_OK);
        player->kill();
    }
    auto restarted = play(kPlayer);
    EXPECT_TRUE(waitFor([&] { return playsOn(cable4, kPlayerId); }));
    ASSERT_TRUE(restarted->openAndPlay(p::narrow(kSpeakers), 1));
    p::Sleep(300);
    EXPECT_TRUE(playsOn(kSpeakers, kPlayerId)) << "opened by its id";
}

// Through the router: the session reaches the cable, getRoutes calls it honored, and a
// clear brings it back to the speakers.
TEST_F(PolicyStreamMove, ARoutedApplicationIsHonoredAndAClearReturnsIt) {
    auto player = play(kPlayer);
    ASSERT_TRUE(waitFor([&] { return playsOn(kSpeakers, kPlayerId); }));
    SessionRouter router;
    ASSERT_TRUE(router.start());
    ASSERT_TRUE(router.setRoutes(4, {kPlayerId}));
    ASSERT_TRUE(waitFor([&] { return playsOn(cable4, kPlayerId); }));
    EXPECT_TRUE(waitFor([&] {
        const std::vector<RouteSnapshotEntry> routes = router.copyRouteSnapshot();
        return routes.size() == 1 && routes[0].honored && routes[0].running;
    }));
    ASSERT_TRUE(router.clearRoutes(4));
    EXPECT_TRUE(waitFor([&] { return playsOn(kSpeakers, kPlayerId); }));
    EXPECT_TRUE(waitFor([&] { return router.copyRouteSnapshot().empty(); }));
}

// The duck of a cable that gains its only application, with the real waits: the hook ducks
// at least 45 ms before the policy is set and releases once the session is on the cable, or
// at the 480 ms deadline when the stream never moves.
TEST_F(PolicyStreamMove, ACableGainingItsOnlyApplicationIsDuckedUntilTheSessionMoved) {
    struct Row {
        const char* knob;
        std::uint64_t atLeastMs;
        bool movedAtRelease;
    };
    const Row rows[] = {{"50", 45, true}, {"never", 45 + 480, false}};
    for (const Row& row : rows) {
        setDelay(row.knob);
        std::filesystem::remove(routingFile("routing_manifest.json"));  // each row starts without routes
        auto player = play(kPlayer);
        ASSERT_TRUE(waitFor([&] { return playsOn(kSpeakers, kPlayerId); }));
        std::mutex mutex;
        std::vector<std::tuple<bool, p::ULONGLONG, bool>> calls;  // duck, when, session on the cable
        SessionRouter router;
        router.setRouteDuckHook([&](std::uint32_t cable, bool duck) {
            EXPECT_EQ(cable, 4u);
            const bool moved = playsOn(cable4, kPlayerId);
            std::lock_guard<std::mutex> lock(mutex);
            calls.emplace_back(duck, p::GetTickCount64(), moved);
        });
        ASSERT_TRUE(router.start());
        modules::reset();
        ASSERT_TRUE(router.setRoutes(4, {kPlayerId}));
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return calls.size() == 2;
        })) << row.knob;
        router.stop();
        EXPECT_TRUE(std::get<0>(calls[0]));
        EXPECT_FALSE(std::get<0>(calls[1]));
        const std::uint64_t ducked = std::get<1>(calls[1]) - std::get<1>(calls[0]);
        EXPECT_GE(ducked, row.atLeastMs) << row.knob;
        if (row.movedAtRelease) {
            // A loaded machine may move the stream after the watch's deadline.
            EXPECT_TRUE(std::get<2>(calls[1]) || ducked >= 45 + 480) << row.knob << " " << ducked;
        } else {
            EXPECT_FALSE(std::get<2>(calls[1])) << row.knob;
        }
        EXPECT_EQ(setsOf(player->pid()), threeRoles(cable4)) << "applied while ducked";
        ASSERT_TRUE(setProcessDefaultEndpoint(access, static_cast<std::uint32_t>(player->pid()), u"") == p::S_OK);
        player->kill();
    }
}

}  // namespace
}  // namespace kova
