// Whose live marker the store setup takes over: only its own original's, the process that
// started it (judged by id and creation time, as the update helper judges it); another live
// owner's stays and the setup says another setup runs.
#include <gtest/gtest.h>

#include <string>

#include "kova/platform/clock.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_info.h"
#include "steam_setup/tests/flows/install_world.h"
#include "tests/support/install_fixtures.h"

namespace kova::steam_setup {
namespace {

using namespace install_world;

const std::string kHeldMarker = std::string(kProductFolder) + "\\.kova-maintenance";

std::string liveStoreMarker(unsigned long pid, std::uint64_t start) {
    return "{\n  \"schema\": \"com.kova.maintenance\",\n  \"version\": 2,\n  \"mode\": \"apply\",\n  \"ownerPid\": " +
           std::to_string(pid) + ",\n  \"ownerStartTime\": \"" + std::to_string(start) +
           "\",\n  \"createdAt\": \"134000000000000000\"\n}\n";
}

std::uint64_t creationTimeOf(p::DWORD pid) {
    p::HANDLE process = p::OpenProcess(p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, pid);
    p::FILETIME created{}, exited{}, kernel{}, user{};
    const bool ok = process && p::GetProcessTimes(process, &created, &exited, &kernel, &user);
    if (process) p::CloseHandle(process);
    return ok ? p::fileTimeValue(created) : 0;
}

class MarkerTakeover : public InstallWorld {
protected:
    void SetUp() override {
        InstallWorld::SetUp();
        buildDepot(world, kB2);
        fs::create_directories(world.hostPath(kProductFolder));
    }
};

TEST_F(MarkerTakeover, OnlyFromTheProcessThatStartedTheSetup) {
    // The test process starts the setup: its marker is the setup's original's.
    const unsigned long self = p::GetCurrentProcessId();
    test::writeAdminProtectedFile(kHeldMarker, liveStoreMarker(self, creationTimeOf(p::GetCurrentProcessId())));
    const test::ChildResult taken = install(kB2);
    EXPECT_EQ(taken.exitCode, 0u) << taken.stderrText;
    EXPECT_TRUE(has(consoleMessages(taken), "taking over the maintenance marker of pid " + std::to_string(self) +
                                                ", which started this run and handed its work on"))
        << taken.stderrText;
    EXPECT_FALSE(fs::exists(world.hostPath(kHeldMarker)));

    // Another live process's marker stays, with the same words whatever its mode.
    test::ChildOptions keep;
    keep.closeStdin = false;
    test::writeFile(world.hostPath("C:\\Users\\user\\other.txt"), "x");
    test::Child other(world, test::simTool("hold_file"), {"C:\\Users\\user\\other.txt", "r", "rw", "-1"}, keep);
    ASSERT_TRUE(other.waitForOutput("held", 20000));
    const std::string held = liveStoreMarker(static_cast<unsigned long>(other.pid()), creationTimeOf(static_cast<p::DWORD>(other.pid())));
    test::writeAdminProtectedFile(kHeldMarker, held);
    const test::ChildResult refused = install(kB2);
    EXPECT_EQ(refused.exitCode, 27u);
    EXPECT_NE(refused.stderrText.find("another KOVA setup or update is running: process " + std::to_string(other.pid()) +
                                      " holds"),
              std::string::npos)
        << refused.stderrText;
    // The refusal records nothing of its own, but says how it ended.
    EXPECT_EQ(consoleMessages(refused).back(), "exit 27 (internal_error)") << refused.stderrText;
    EXPECT_EQ(test::readFile(world.hostPath(kHeldMarker)), held);
    other.closeStdin();
    other.wait();
}

}  // namespace
}  // namespace kova::steam_setup
