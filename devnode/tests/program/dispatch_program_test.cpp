#include <gtest/gtest.h>

#include "devnode/tests/program/devnode_program.h"

namespace kova::devnode::test {
namespace {

using DispatchProgram = kova::test::SimWorldTest;

constexpr const char* kInf = "C:\\K\\driver\\kova_audio.inf";
constexpr const char* kSnapshot = "C:\\Windows\\Temp\\kova-snapshot\\kova_audio.inf";

std::string seamCalls(const kova::test::SimWorld& world) {
    return kova::test::readFile(world.hostPath("C:\\Windows\\Temp\\kova-devnode-seam-calls.txt"));
}

TEST_F(DispatchProgram, EachCommandLineReachesItsBody) {
    struct Row {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        unsigned exitCode;
        std::string stdoutText;
        std::string calls;
    };
    const std::string snapshotOfInf = std::string("takePackageSnapshot|") + kInf + "\n";
    const Row rows[] = {
        {{}, {}, 1, kUsage, ""},
        {{"install"}, {}, 1, kUsage, ""},
        {{"remove", kInf, "extra"}, {}, 1, kUsage, ""},
        {{"remove"}, {}, 1, kUsage, ""},
        {{"verify", "1.2.3.4"}, {}, 1, kUsage, ""},
        {{"audit-current"}, {}, 1, kUsage, ""},
        {{"uninstall", kInf}, {}, 1, kUsage, ""},
        {{"install", "driver\\kova_audio.inf"}, {}, 2, "", ""},
        {{"install", "X:\\kova_audio.inf"}, {}, 2, "", ""},
        {{"install", kInf, "relative\\state"}, {}, 2, "", ""},
        {{"install", kInf, "C:\\K\\state", "--rollback"}, {{"KOVA_DEVNODE_SEAM_REFUSE", "1"}}, 2, "", snapshotOfInf},
        {{"INSTALL", kInf}, {}, 0, "",
         snapshotOfInf + "installDevice|" + kSnapshot + "|C:\\K\\.kova-driver-activation-state|0\n"},
        {{"install", kInf, "C:\\K\\state", "--ROLLBACK"}, {}, 0, "",
         snapshotOfInf + "installDevice|" + kSnapshot + "|C:\\K\\state|1\n"},
        {{"install", kInf, "C:\\K\\state", "--force", "extra"}, {}, 0, "",
         snapshotOfInf + "installDevice|" + kSnapshot + "|C:\\K\\state|0\n"},
        {{"install", kInf}, {{"KOVA_DEVNODE_SEAM_EXIT", "16"}}, 16, "",
         snapshotOfInf + "installDevice|" + kSnapshot + "|C:\\K\\.kova-driver-activation-state|0\n"},
        {{"Remove", kInf}, {}, 0, "", snapshotOfInf + "removeDevice|" + kSnapshot + "|" + kInf + "\n"},
        {{"remove", kInf}, {{"KOVA_DEVNODE_SEAM_REFUSE", "1"}}, 3, "", snapshotOfInf},
        {{"audit-current", kInf, "extra"}, {}, 0, "", snapshotOfInf + "auditCurrent|" + kSnapshot + "\n"},
        {{"audit-current", kInf}, {{"KOVA_DEVNODE_SEAM_REFUSE", "1"}}, 2, "", snapshotOfInf},
        {{"Verify", "26.8.10.5", "03/14/2026", "C:\\K\\s", "extra"}, {}, 0, "",
         "verifyActivation|26.8.10.5|03/14/2026|C:\\K\\s\n"},
        {{"hot-activate", "26.8.10.5", "03/14/2026", "D:\\s"}, {}, 0, "", "hotActivate|26.8.10.5|03/14/2026|D:\\s\n"},
    };
    for (const Row& row : rows) {
        std::remove((world.hostPath("C:\\Windows\\Temp\\kova-devnode-seam-calls.txt")).c_str());
        const kova::test::ChildResult result = runDevnode(world, row.args, row.env);
        std::string line;
        for (const std::string& a : row.args) line += a + " ";
        EXPECT_EQ(result.exitCode, row.exitCode) << line;
        EXPECT_EQ(result.stdoutText, row.stdoutText) << line;
        EXPECT_EQ(result.stderrText, "") << line;
        EXPECT_EQ(seamCalls(world), row.calls) << line;
    }
}

TEST_F(DispatchProgram, TheCatalogueAndResumeCommandsIgnoreFurtherWords) {
    kova::test::ChildResult result = runDevnode(world, {"audit-catalog", "x", "y"});
    EXPECT_EQ(result.exitCode, 12u);
    EXPECT_EQ(result.stdoutText, "");
    EXPECT_EQ(result.stderrText, "kova_devnode: catalog audit root failed: no present Root\\KovaAudio devnode\n");
    result = runDevnode(world, {"RESUME-ENDPOINTS", "z"});
    EXPECT_EQ(result.exitCode, 12u);
    EXPECT_EQ(result.stderrText,
              "kova_devnode: resume-endpoints: no live KOVA root: no present Root\\KovaAudio devnode\n");
    EXPECT_EQ(seamCalls(world), "");
}

}  // namespace
}  // namespace kova::devnode::test
