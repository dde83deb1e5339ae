// Reading recovery RunOnce values: kind by name, the installation in the second quoted text,
// the copy folder in the last one.
#include "updater/recovery/run_once_values.h"

#include "updater/recovery/recovery_names.h"

#include <gtest/gtest.h>

#include <string>

#include "kova/platform/text.h"

namespace kova::updater {
namespace {

using namespace std::string_literals;

TEST(RunOnceValues, KindsInstallationsAndCopyFolders) {
    struct Case {
        std::u16string name, data;
        unsigned kind;
        bool belongs;
        std::u16string folder;
    };
    const std::u16string copy = u"C:\\Program Files\\.kova-update-recovery-ota-38BD5292CF49B52E";
    const Case cases[] = {
        {u"!KOVA Update Recovery 38BD5292CF49B52E",
         u"\"" + copy + u"\\kova_updater.exe\" recover \"C:\\Program Files\\KOVA\" --relocated --relocation-dir \"" + copy + u"\\\"",
         1, true, copy},
        {u"!KOVA Update Recovery 38BD5292CF49B52E", u"\"x\" recover \"c:\\program files\\kova\\\\\"", 1, true, u""},
        {u"!KOVA Update Recovery 0000000000000000", u"\"x\" recover \"C:\\Program Files\\Elsewhere\" --relocation-dir \"C:\\c\"", 1,
         false, u"C:\\c"},
        {u"!kova update recovery 38BD5292CF49B52E", u"\"x\" recover \"C:\\Program Files\\KOVA\"", 0, false, u""},  // exact case only
        {u"!KOVA Installer Driver Recovery 1", u"\"x\" \"C:\\Program Files\\KOVA\" \"C:\\f\" --cleanup-relocation", 2, true, u"C:\\f"},
        {u"!KOVA Installer Marker Release 1", u"\"x\" \"C:\\Program Files\\KOVA\" --cleanup-relocation \"C:\\f", 4, true, u""},
        // The data ends at its first NUL, whatever follows it.
        {u"!KOVA Installer Driver Verify 1", u"\"x\" \"C:\\Program Files\\KOVA\"\u0000 --relocation-dir \"C:\\f\""s, 8, true, u""},
        {u"!KOVA DRIVER ACTIVATION VERIFICATION", u"anything", 16, true, u""},
        {u"KOVA Update Recovery 1", u"\"x\" \"C:\\Program Files\\KOVA\"", 0, false, u""},
    };
    for (const Case& c : cases) {
        const RunOnceValue value = readRunOnceValue(c.name, c.data, u"C:\\Program Files\\KOVA");
        EXPECT_EQ(value.kind, c.kind) << platform::narrow(c.name);
        EXPECT_EQ(value.belongs, c.belongs) << platform::narrow(c.name);
        EXPECT_EQ(value.copyFolder, c.folder) << platform::narrow(c.name);
    }
    EXPECT_EQ(quotedSegments(u"\"a\" x \"\" \"b"), (std::vector<std::u16string>{u"a", u""}));
}

// Both names a recovery's route goes by are cleared as that kind's: a second name the clearing
// did not know would outlive the recovery and run it at every sign-in.
TEST(RunOnceValues, BothRouteNamesOfEachKindAreItsKind) {
    const std::u16string install = u"C:\\Program Files\\KOVA";
    for (const unsigned kind : {kRecoveryUpdate, kRecoveryInstallerDriver, kRecoveryMarkerRelease, kRecoveryDriverVerify}) {
        const std::u16string own = recoveryRunOnceName(kind, install);
        const std::u16string next = recoveryRunOnceNextName(recoveryRunOnceBaseName(kind), own);
        ASSERT_FALSE(own.empty());
        EXPECT_NE(next, own);
        for (const std::u16string& name : {own, next}) {
            const RunOnceValue value = readRunOnceValue(name, u"\"x\" recover \"C:\\Program Files\\KOVA\\\"", install);
            EXPECT_EQ(value.kind, kind) << platform::narrow(name);
            EXPECT_TRUE(value.belongs) << platform::narrow(name);
        }
    }
}

}  // namespace
}  // namespace kova::updater
