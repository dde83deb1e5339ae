/*
 * Checks the state path the helper picks when verify is called without one. A test sets a false
 * module path, runs the helper's main in this process and reads back the recorded call, whose last
 * field is the path.
 */
#include <gtest/gtest.h>

#include "devnode/dispatch.h"
#include "kova/platform/processes/process_info.h"
#include "tests/support/sim_world.h"

namespace kova::devnode {
namespace {

class HelperStatePath : public kova::test::SimWorldTest {
protected:
    // The override would otherwise outlast the test.
    void TearDown() override { platform::overrideModuleFileName(nullptr); }

    std::string verifyCall() {
        // Removes an earlier record, so the text read back comes from this call.
        std::remove((world.hostPath("C:\\Windows\\Temp\\kova-devnode-seam-calls.txt")).c_str());
        const char16_t* argv[] = {u"kova_devnode.exe", u"verify", u"26.8.10.5", u"03/14/2026", nullptr};
        EXPECT_EQ(kova::devnode::main(4, argv), 0);
        return kova::test::readFile(world.hostPath("C:\\Windows\\Temp\\kova-devnode-seam-calls.txt"));
    }
};

TEST_F(HelperStatePath, TheDefaultLiesAboveTheHelpersFolder) {
    platform::overrideModuleFileName(u"C:\\K\\driver\\kova_devnode.exe");
    EXPECT_EQ(verifyCall(), "verifyActivation|26.8.10.5|03/14/2026|C:\\K\\.kova-driver-activation-state\n");
}

TEST_F(HelperStatePath, AModulePathThatFillsTheBufferGivesAnEmptyPathPassedOn) {
    // The folder name alone exceeds the 32767 characters of a Windows path. The call still
    // succeeds, with an empty last field.
    const std::u16string longPath = u"C:\\" + std::u16string(32770, u'a') + u"\\driver\\kova_devnode.exe";
    platform::overrideModuleFileName(longPath.c_str());
    EXPECT_EQ(verifyCall(), "verifyActivation|26.8.10.5|03/14/2026|\n");
}

TEST_F(HelperStatePath, AHelperAtADriveRootHasNoFolderAbove) {
    platform::overrideModuleFileName(u"C:\\kova_devnode.exe");
    EXPECT_EQ(verifyCall(), "verifyActivation|26.8.10.5|03/14/2026|\n");
    EXPECT_EQ(defaultStatePathForInf(u"X:\\kova_audio.inf"), u"");
    EXPECT_EQ(defaultStatePathForInf(u"C:\\K\\driver\\kova_audio.inf"), u"C:\\K\\.kova-driver-activation-state");
    // The dots are resolved first, to C:\K\drv, and then one folder is dropped.
    EXPECT_EQ(defaultStatePathForInf(u"C:\\K\\driver\\..\\drv\\kova_audio.inf"), u"C:\\K\\.kova-driver-activation-state");
}

}  // namespace
}  // namespace kova::devnode
