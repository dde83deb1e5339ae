// One copy per session: the claim, the hand-over of a later copy's command line, broadcasts
// between copies, and copies of other programs, sessions and worlds kept apart.
#include "kova/platform/pipes/app_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/sim_world.h"

namespace kova::platform {
namespace {

class Heard {
public:
    AppInstance::TextHandler handler() {
        return [this](const std::u16string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            texts_.push_back(text);
            changed_.notify_all();
        };
    }
    // Waits (generously) until `count` texts arrived; the texts so far.
    std::vector<std::u16string> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return texts_.size() >= count; });
        return texts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::u16string> texts_;
};

TEST(AppInstance, TheFirstCopyHoldsTheClaimAndHearsLaterOnes) {
    test::SimWorld world;
    Heard firstStarts, firstBroadcasts, secondStarts, secondBroadcasts;
    AppInstance first(u"KOVA", firstStarts.handler(), firstBroadcasts.handler());
    EXPECT_FALSE(first.forward(u"nobody holds it"));
    ASSERT_TRUE(first.claim());
    EXPECT_TRUE(first.claim());
    {
        AppInstance second(u"KOVA", secondStarts.handler(), secondBroadcasts.handler());
        EXPECT_FALSE(second.claim());
        EXPECT_EQ(second.broadcast(u"KOVA.runtime-context.v1/restart-required"), 1);
        // The hand-over returns once the holder has it.
        EXPECT_TRUE(second.forward(u"\"C:\\KOVA.exe\" --start-minimized"));
        EXPECT_EQ(firstStarts.waitFor(1), std::vector<std::u16string>{u"\"C:\\KOVA.exe\" --start-minimized"});
        EXPECT_EQ(firstBroadcasts.waitFor(1), std::vector<std::u16string>{u"KOVA.runtime-context.v1/restart-required"});
        EXPECT_EQ(first.broadcast(u"back"), 1);
        EXPECT_EQ(secondBroadcasts.waitFor(1), std::vector<std::u16string>{u"back"});
    }
    // The second copy left the bus; the claim is still the first's.
    EXPECT_EQ(first.broadcast(u"alone"), 0);
    AppInstance third(u"KOVA", nullptr, nullptr);
    EXPECT_FALSE(third.claim());
    EXPECT_TRUE(secondStarts.waitFor(0).empty());
}

TEST(AppInstance, TheClaimIsFreeAgainWhenItsHolderEnds) {
    test::SimWorld world;
    {
        AppInstance first(u"KOVA", nullptr, nullptr);
        ASSERT_TRUE(first.claim());
    }
    AppInstance next(u"KOVA", nullptr, nullptr);
    EXPECT_TRUE(next.claim());
}

TEST(AppInstance, OtherProgramsSessionsAndWorldsAreApart) {
    test::SimWorld world;
    AppInstance kova(u"KOVA", nullptr, nullptr);
    ASSERT_TRUE(kova.claim());
    AppInstance other(u"Other", nullptr, nullptr);
    EXPECT_TRUE(other.claim());
    EXPECT_EQ(other.broadcast(u"x"), 0);

    ::setenv("KOVA_SIM_SESSION", "2", 1);
    AppInstance secondSession(u"KOVA", nullptr, nullptr);
    EXPECT_TRUE(secondSession.claim());
    EXPECT_EQ(secondSession.broadcast(u"x"), 0);
    ::setenv("KOVA_SIM_SESSION", "1", 1);

    test::SimWorld otherWorld;  // points this process at a second world
    AppInstance elsewhere(u"KOVA", nullptr, nullptr);
    EXPECT_TRUE(elsewhere.claim());
}

}  // namespace
}  // namespace kova::platform
