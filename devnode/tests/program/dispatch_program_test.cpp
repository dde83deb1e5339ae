/*
 * Checks how a command line is turned into a call: which words are accepted, how paths are refused
 * and which arguments arrive. Each table row runs the recording program once, then compares its
 * exit code, both output streams and the file in which the bodies note their calls. Error codes
 * and random snapshot folders are replaced by fixed words first, so that the texts can be compared
 * exactly. The call file is shared by the runs of a world and is removed before each row. After
 * the table, the temp folder must hold no snapshot.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "devnode/tests/program/devnode_program.h"

namespace kova::devnode::test {
namespace {

using DispatchProgram = kova::test::SimWorldTest;

// With no state path given, the expected state file lies beside the INF's folder:
// C:\K\driver\kova_audio.inf leads to C:\K\.kova-driver-activation-state.
constexpr const char* kInf = "C:\\K\\driver\\kova_audio.inf";

// Holds one line for each recorded call, the body's name and its arguments joined by bars. Rows
// that reach no body expect an empty text here, although the file was removed before the run.
std::string seamCalls(const kova::test::SimWorld& world) {
    return kova::test::readFile(world.hostPath("C:\\Windows\\Temp\\kova-devnode-seam-calls.txt"));
}

// The snapshot's INF copy, whatever its random folder, as "<snapshot>".
std::string withSnapshotNamed(const std::string& text) {
    // Matches a path that starts with a volume identifier and not a drive letter, so a body handed
    // the caller's own C:\K path would not become "<snapshot>" and the row would fail. It is
    // static so that the pattern is compiled once.
    static const std::regex copy(
        R"(\\\\\?\\Volume\{[0-9a-f-]+\}\\Users\\user\\AppData\\Local\\Temp\\KOVA-input-[0-9a-f]{32}\\kova_audio\.inf)");
    return std::regex_replace(text, copy, "<snapshot>");
}

TEST_F(DispatchProgram, EachCommandLineReachesItsBody) {
    struct Row {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        unsigned exitCode;
        std::string stdoutText;
        // The whole content of the call file, so a second, unexpected call fails the row too;
        // empty means no recording body was reached.
        std::string calls;
        std::string stderrText;
    };
    // The missing folder's code is the open's, not one the snapshot names.
    const std::string refused = "kova_devnode: protected local package snapshot refused (error <code>)\n"
                                "kova_devnode: C:\\K\\gone\\kova_audio.inf does not exist\n";
    // Wrong word counts and unknown commands print the usage and exit 1. Paths that are relative
    // or on X: exit 2 without a message. A missing INF exits 2 for install and audit-current but 3
    // for remove. Command words and --rollback match in any letter case, while --force leaves the
    // last recorded field at 0. The row with exit 16 shows a body's result becoming the program's.
    const Row rows[] = {
        {{}, {}, 1, kUsage, "", ""},
        {{"install"}, {}, 1, kUsage, "", ""},
        {{"remove", kInf, "extra"}, {}, 1, kUsage, "", ""},
        {{"remove"}, {}, 1, kUsage, "", ""},
        {{"verify", "1.2.3.4"}, {}, 1, kUsage, "", ""},
        {{"audit-current"}, {}, 1, kUsage, "", ""},
        {{"uninstall", kInf}, {}, 1, kUsage, "", ""},
        {{"install", "driver\\kova_audio.inf"}, {}, 2, "", "", ""},
        {{"install", "X:\\kova_audio.inf"}, {}, 2, "", "", ""},
        {{"install", kInf, "relative\\state"}, {}, 2, "", "", ""},
        {{"install", "C:\\K\\gone\\kova_audio.inf", "C:\\K\\state", "--rollback"}, {}, 2, "", "", refused},
        {{"INSTALL", kInf}, {}, 0, "", "installDevice|<snapshot>|C:\\K\\.kova-driver-activation-state|0\n", ""},
        {{"install", kInf, "C:\\K\\state", "--ROLLBACK"}, {}, 0, "", "installDevice|<snapshot>|C:\\K\\state|1\n", ""},
        {{"install", kInf, "C:\\K\\state", "--force", "extra"}, {}, 0, "",
         "installDevice|<snapshot>|C:\\K\\state|0\n", ""},
        {{"install", kInf}, {{"KOVA_DEVNODE_SEAM_EXIT", "16"}}, 16, "",
         "installDevice|<snapshot>|C:\\K\\.kova-driver-activation-state|0\n", ""},
        {{"Remove", kInf}, {}, 0, "", std::string("removeDevice|<snapshot>|") + kInf + "\n", ""},
        {{"remove", "C:\\K\\gone\\kova_audio.inf"}, {}, 3, "", "", refused},
        {{"audit-current", "C:\\K\\gone\\kova_audio.inf"}, {}, 2, "", "", refused},
        {{"audit-current", kInf, "extra"}, {}, 2, "", "", "kova_devnode: INF has no valid DriverVer date/version\n"},
        {{"Verify", "26.8.10.5", "03/14/2026", "C:\\K\\s", "extra"}, {}, 0, "",
         "verifyActivation|26.8.10.5|03/14/2026|C:\\K\\s\n", ""},
        {{"hot-activate", "26.8.10.5", "03/14/2026", "D:\\s"}, {}, 0, "", "hotActivate|26.8.10.5|03/14/2026|D:\\s\n", ""},
    };
    std::filesystem::create_directories(std::filesystem::path(world.hostPath(kInf)).parent_path());
    // This INF has no DriverVer, which is what the audit-current row with an extra word reports:
    // the file is found and read, and the extra word is ignored.
    kova::test::writeFile(world.hostPath(kInf), "[Version]\nSignature=\"$Windows NT$\"\n");
    for (const Row& row : rows) {
        // Without this, a row that reaches no body would read the calls of the row before it.
        // Failure to remove is ignored, as the file may not exist.
        std::remove((world.hostPath("C:\\Windows\\Temp\\kova-devnode-seam-calls.txt")).c_str());
        const kova::test::ChildResult result = runRecordingDevnode(world, row.args, row.env);
        std::string line;
        for (const std::string& a : row.args) line += a + " ";
        EXPECT_EQ(result.exitCode, row.exitCode) << line;
        EXPECT_EQ(result.stdoutText, row.stdoutText) << line;
        // Only the code in the snapshot refusal is masked; any other number on standard error must
        // match exactly.
        EXPECT_EQ(std::regex_replace(result.stderrText, std::regex(R"(refused \(error 0x[0-9A-F]{8}\))"),
                                     "refused (error <code>)"),
                  row.stderrText)
            << line;
        EXPECT_EQ(withSnapshotNamed(seamCalls(world)), row.calls) << line;
    }
    // Each run dismantled its snapshot on the way out.
    std::size_t left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(world.hostPath("C:\\Users\\user\\AppData\\Local\\Temp"))) {
        // Searching backwards from position 0 can match only at the start, so this counts names
        // that begin with the prefix.
        left += entry.path().filename().string().rfind("KOVA-input-", 0) == 0 ? 1u : 0u;
    }
    EXPECT_EQ(left, 0u);
}

// No device was seeded, so both commands stop at the root lookup with 12. That they get so far
// shows the further words and the upper case were accepted.
TEST_F(DispatchProgram, TheCatalogueAndResumeCommandsIgnoreFurtherWords) {
    kova::test::ChildResult result = runRecordingDevnode(world, {"audit-catalog", "x", "y"});
    EXPECT_EQ(result.exitCode, 12u);
    EXPECT_EQ(result.stdoutText, "");
    EXPECT_EQ(result.stderrText, "kova_devnode: catalog audit root failed: no present Root\\KovaAudio devnode\n");
    result = runRecordingDevnode(world, {"RESUME-ENDPOINTS", "z"});
    EXPECT_EQ(result.exitCode, 12u);
    EXPECT_EQ(result.stderrText,
              "kova_devnode: resume-endpoints: no live KOVA root: no present Root\\KovaAudio devnode\n");
    // Neither command leaves a record, so this program runs their real code where the table's
    // bodies only note the call.
    EXPECT_EQ(seamCalls(world), "");
}

}  // namespace
}  // namespace kova::devnode::test
