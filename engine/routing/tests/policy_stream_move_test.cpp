// The stand-in policy as the router meets it: a process's default render streams, and
// their sessions, follow its persisted value after the configured delay.
#include <gtest/gtest.h>

#include "engine/routing/audio_policy_access.h"
#include "engine/routing/running_audio_apps.h"
#include "engine/routing/session_router.h"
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
        if (row.moves) EXPECT_TRUE(waitFor([&] { return playsOn(kSpeakers, kPlayerId); })) << row.knob;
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

}  // namespace
}  // namespace kova
