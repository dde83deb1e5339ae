// A retained activation state that matches the live driver is retired before the run writes its
// own: every holder of the old file lets go before it is deleted. The stand-in keeps a deleted
// name until the handle it was deleted through closes, as Windows keeps a delete-pending name, so
// a holder that outlives the delete makes the new state's create fail.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "devnode/command_bodies.h"
#include "devnode/package/activation_state.h"
#include "kova/platform/devices/device_world.h"
#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"
#include "devnode/tests/bodies/driver_folder_world.h"
#include "updater/privileged_input/privileged_input.h"

namespace kova::devnode {
namespace {

namespace fs = std::filesystem;
namespace pnp = kova::platform::pnp;

constexpr char16_t kReleaseInf[] = u"C:\\K\\driver\\kova_audio.inf";
constexpr char16_t kReleaseState[] = u"C:\\K\\.kova-driver-activation-state";

class RetainedStateRelease : public DriverFolderWorld {
protected:
    void SetUp() override {
        DriverFolderWorld::SetUp();
        stateFiles.clear();  // files an earlier test of this process kept open, in its own world
    }
    bool stateExists() { return fs::exists(world.hostPath(platform::narrow(kReleaseState))); }
};

TEST_F(RetainedStateRelease, TheRetiredStateIsReleasedBeforeTheNewOneIsCreated) {
    struct Row {
        const char* what;
        bool holdAcrossDelete;  // the test keeps a handle to the retained state through the run
        int exitCode;
        const char* errorText;  // what standard error holds
    };
    const Row rows[] = {
        {"nothing else holds the retained state", false, 0, ""},
        {"a holder outlives the delete", true, 9, "kova_devnode: safe create(activation state) failed (error 0x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A first run leaves its protected state, which the next run finds matching and retires.
        ASSERT_EQ(installDevice(kReleaseInf, kReleaseState, false), 0);
        ASSERT_TRUE(stateExists());
        {
            privileged_input::File held;
            if (row.holdAcrossDelete) {
                held = openActivationStateFile(kReleaseState);
                ASSERT_FALSE(held.empty());
            }
            testing::internal::CaptureStderr();
            const int code = installDevice(kReleaseInf, kReleaseState, false);
            const std::string errors = testing::internal::GetCapturedStderr();
            EXPECT_EQ(code, row.exitCode);
            if (*row.errorText == '\0') {
                EXPECT_EQ(errors, "");
            } else {
                EXPECT_NE(errors.find(row.errorText), std::string::npos) << errors;
            }
            // The new state when the create succeeded; else the old name, still pending.
            EXPECT_TRUE(stateExists());
        }
        // Without a holder the retired name is gone; only the new state can be there.
        EXPECT_EQ(stateExists(), row.exitCode == 0);
        if (row.exitCode == 0) {
            ActivationState written;
            ASSERT_TRUE(loadActivationState(kReleaseState, written));
            EXPECT_EQ(written.version, u"26.8.10.5");
            deleteActivationState(kReleaseState);
        }
        EXPECT_FALSE(stateExists());
    }
}

}  // namespace
}  // namespace kova::devnode
