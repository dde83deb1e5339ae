// How long the bodies wait, counted from this process's sleeps on an unscaled clock with a
// driver that starts at once: each finishes at its first chance.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "devnode/command_bodies.h"
#include "kova/platform/clock.h"
#include "kova/platform/devices/device_world.h"
#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"
#include "devnode/tests/bodies/driver_folder_world.h"

namespace kova::devnode {
namespace {

namespace fs = std::filesystem;
namespace pnp = kova::platform::pnp;

constexpr char16_t kSpeedInf[] = u"C:\\K\\driver\\kova_audio.inf";
constexpr char16_t kSpeedState[] = u"C:\\K\\.kova-driver-activation-state";

class CountedSpeed : public DriverFolderWorld {};

TEST_F(CountedSpeed, InstallActivateAndRemoveEachFinishAtTheirFirstChance) {
    const unsigned long long proofSleeps = platform::sleepCallsOfAtLeast(2000);
    ASSERT_EQ(installDevice(kSpeedInf, kSpeedState, false), 0);
    EXPECT_EQ(platform::sleepCallsOfAtLeast(2000), proofSleeps);  // never the 2 s proof pass

    const unsigned long long polls = platform::sleepCallsOfAtLeast(250);
    ASSERT_EQ(hotActivate(u"26.8.10.5", u"03/14/2026", kSpeedState), 0);
    EXPECT_EQ(platform::sleepCallsOfAtLeast(250), polls);  // the first root poll passes

    const unsigned long long removalPolls = platform::sleepCallsOfAtLeast(250);
    ASSERT_EQ(removeDevice(kSpeedInf, kSpeedInf), 0);
    EXPECT_LE(platform::sleepCallsOfAtLeast(250) - removalPolls, 2u);
}

}  // namespace
}  // namespace kova::devnode
