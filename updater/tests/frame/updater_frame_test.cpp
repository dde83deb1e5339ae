// The helper's command frame through the real program (development flavour) in fresh worlds
// holding a trusted installation.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/install_tree.h"
#include "tests/support/sim_world.h"
#include "updater/tests/frame/release_signer_pin.h"
#include "updater/frame/updater_main.h"

namespace kova::updater {
namespace {

const std::string kUserLog = "C:\\Users\\user\\AppData\\Local\\KOVA\\updater.log";
const std::string kInstallLog = "C:\\Program Files\\KOVA\\logs\\updater.log";
const std::string kKova = "C:\\Program Files\\KOVA";

std::string program(const char* flavour) { return test::buildTreeDir() + "/bin/" + flavour + "/kova_updater"; }

// Reads a log of the world as bare messages: the first 26 characters of a line are dropped,
// because that prefix is not compared, and a shorter line is kept whole. A missing log gives an
// empty list, which is what rows without an installation log expect.
std::vector<std::string> messagesOf(const test::SimWorld& world, const std::string& log) {
    const std::string path = world.hostPath(log);
    std::vector<std::string> messages;
    if (!test::fileExists(path)) return messages;
    std::istringstream in(test::readFile(path));
    for (std::string line; std::getline(in, line);) messages.push_back(line.size() >= 26 ? line.substr(26) : line);
    return messages;
}

// One run of the program: what it is given, and the exit code and log lines that must come out.
// Every row runs in its own world, so the order of the rows does not matter.
struct FrameCase {
    const char* what;
    std::vector<std::string> args;
    std::string throws;              // KOVA_TEST_HANDLER_THROWS, when set
    unsigned exitCode;
    std::vector<std::string> lines;  // after the invoked and authority lines; "<pid>" is the process id
    bool installLog;                 // the installation log carries the same lines
};

TEST(UpdaterFrame, CommandsThroughTheProgram) {
    const std::string usage = platform::narrow(kUsageLine);
    EXPECT_EQ(usage.find("protect-setup-journal"), std::string::npos) << "the installer's own command stays unnamed";
    // The lines show how far a command got. Usage errors and bad relocation paths end before any
    // start line; the rejected maintenance command has a start line but no exit line; the other
    // rows have both. Only apply and recover leave their name out of those two lines. Exit code 2
    // stands for exceptions, broker failures and the refused setup journal, 1 for the remaining
    // rows. The installation log is expected just where the second word names the installation
    // folder, even after an unknown command or with a trailing backslash.
    const std::vector<FrameCase> cases = {
        {"no arguments", {}, "", 1, {usage}, false},
        {"an unknown command", {"bogus", kKova}, "", 1, {usage}, true},
        {"apply without a plan", {"APPLY", ""}, "", 1, {usage}, false},
        {"recover without a folder", {"recover"}, "", 1, {usage}, false},
        {"relocated without a relocation folder", {"apply", "C:\\plan.json", "--relocated"}, "", 1,
         {"relocated invocation has an invalid protected staging path"}, false},
        {"relocated into another folder", {"apply", "C:\\plan.json", "--relocated", "--relocation-dir", "C:\\Other"}, "", 1,
         {"relocated invocation has an invalid protected staging path"}, false},
        {"apply runs its handler", {"apply", "C:\\plan.json", "--ignored"}, "", 1,
         {"---- kova_updater start (pid <pid>) ----", "cannot read plan \"C:\\plan.json\"", "---- kova_updater exit 1 ----"},
         false},
        // Not a folder: read as a plan for the installation to recover.
        {"the command word in capitals", {"RECOVER", "C:\\Nowhere"}, "", 1,
         {"---- kova_updater start (pid <pid>) ----", "cannot read plan \"C:\\Nowhere\"", "---- kova_updater exit 1 ----"},
         false},
        {"an exception from the apply handler", {"apply", "C:\\plan.json"}, "bad plan", 2,
         {"---- kova_updater start (pid <pid>) ----", "unhandled exception: bad plan", "---- kova_updater exit 2 ----"},
         false},
        // Good options reach the recovery, which refuses an installation neither registered nor
        // under a fresh Setup's marker.
        {"installer recovery with a good parent pid", {"recover-installer", kKova, "--parent-pid", "42"}, "", 1,
         {"---- kova_updater recover-installer start (pid <pid>) ----", "---- kova_updater recover-installer exit 1 ----"},
         true},
        {"a parent pid that is no number", {"recover-installer", kKova, "--parent-pid", "12x"}, "", 1,
         {"---- kova_updater recover-installer start (pid <pid>) ----", "---- kova_updater recover-installer exit 1 ----"},
         true},
        {"a parent pid of 0", {"recover-installer", kKova, "--parent-pid", "0"}, "", 1,
         {"---- kova_updater recover-installer start (pid <pid>) ----", "---- kova_updater recover-installer exit 1 ----"},
         true},
        {"a relocation option without its folder", {"recover-installer", kKova, "--relocation-dir"}, "", 1,
         {"---- kova_updater recover-installer start (pid <pid>) ----", "---- kova_updater recover-installer exit 1 ----"},
         true},
        {"an unknown installer option", {"recover-installer", kKova, "--fast"}, "", 1,
         {"---- kova_updater recover-installer start (pid <pid>) ----", "---- kova_updater recover-installer exit 1 ----"},
         true},
        {"driver recovery without its expected date", {"recover-installer-driver", kKova, "1.2.3.4"}, "", 1,
         {"---- kova_updater recover-installer-driver start (pid <pid>) ----",
          "---- kova_updater recover-installer-driver exit 1 ----"},
         true},
        {"driver recovery with both expectations", {"recover-installer-driver", kKova, "1.2.3.4", "02/31/2024"}, "", 1,
         {"---- kova_updater recover-installer-driver start (pid <pid>) ----",
          "---- kova_updater recover-installer-driver exit 1 ----"},
         true},
        {"a broker command with four words", {"register-broker", kKova, "extra"}, "", 2,
         {"---- kova_updater register-broker start (pid <pid>) ----", "broker commands take exactly one install directory",
          "---- kova_updater register-broker exit 2 ----"},
         true},
        {"a broker command for an untrusted folder", {"unregister-broker", "C:\\Elsewhere"}, "", 2,
         {"---- kova_updater unregister-broker start (pid <pid>) ----",
          "unregister-broker refused an untrusted install directory", "---- kova_updater unregister-broker exit 2 ----"},
         false},
        // The handler runs for the trusted folder; unelevated, the task service refuses it.
        {"a broker command with a trailing backslash", {"register-broker", kKova + "\\"}, "", 2,
         {"---- kova_updater register-broker start (pid <pid>) ----",
          "broker registration failed for \"KOVA Update Broker 38BD5292CF49B52E\" (0x80070005)",
          "---- kova_updater register-broker exit 2 ----"},
         true},
        {"an exception from the broker apply", {"apply-broker", kKova}, "lost", 2,
         {"---- kova_updater apply-broker start (pid <pid>) ----", "unhandled exception: lost",
          "---- kova_updater apply-broker exit 2 ----"},
         true},
        {"protecting the setup journal", {"protect-setup-journal", kKova}, "", 2,
         {"---- kova_updater protect-setup-journal start (pid <pid>) ----", "setup journal authority refused: this helper is not the expected "
          "\"C:\\Program Files\\KOVA\\.kova-setup-maintenance\\kova_updater.exe\"",
          "---- kova_updater protect-setup-journal exit 2 ----"},
         true},
        {"a maintenance command", {"stop", kKova}, "", 1,
         {"---- kova_updater stop start (pid <pid>) ----",
          "maintenance command rejected without registered or protected fresh-Setup authority: \"C:\\Program Files\\KOVA\""},
         true},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new world for each row, since both logs are files in it and lines of an earlier run
        // would be read as this one's.
        test::SimWorld world;
        test::InstallTree tree(world, 20);
        test::ChildOptions options;
        // Set only for rows that want an exception, with its text as the value: "bad plan" must
        // come back as "unhandled exception: bad plan".
        if (!c.throws.empty()) options.env["KOVA_TEST_HANDLER_THROWS"] = c.throws;
        // Started as a child and not simply run to its end, because the expected lines need its
        // process id, which is taken before the wait.
        test::Child child(world, program("dev"), c.args, options);
        const std::string pid = std::to_string(child.pid());
        const test::ChildResult r = child.wait();
        ASSERT_TRUE(r.exited) << r.out;
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, "") << "no console output";
        std::vector<std::string> expected;
        // Each line is copied, so the constant table keeps its placeholder. The 5 is the length of
        // "<pid>"; only the first one in a line is replaced, and no row has more than one in a
        // line.
        for (std::string line : c.lines) {
            if (const auto at = line.find("<pid>"); at != std::string::npos) line.replace(at, 5, pid);
            expected.push_back(line);
        }
        const std::vector<std::string> user = messagesOf(world, kUserLog);
        // Stops the row here if the first two lines are missing, because the code below indexes
        // them and starts the comparison after them.
        ASSERT_GE(user.size(), 2u);
        // Only the beginning of the invoked line is fixed. Of what follows the colon, the test
        // asks no more than that the program's name is in it.
        EXPECT_EQ(user[0].rfind("---- invoked (pid " + pid + "): ", 0), 0u) << user[0];
        EXPECT_NE(user[0].find("kova_updater"), std::string::npos) << user[0];
        // The test build pins the test PKI's release signer.
        EXPECT_EQ(user[1], "KOVA_UPDATER_RELEASE_AUTHORITY;environment=production;host=release.kova-test.example;"
                           "signer-cert-sha256=" + std::string(releaseSignerPin()));
        // Compares the whole rest of the log, so an additional, missing or reordered line fails
        // the row as well as a wrong one.
        EXPECT_EQ(std::vector<std::string>(user.begin() + 2, user.end()), expected);
        const std::vector<std::string> install = messagesOf(world, kInstallLog);
        // Where an installation log is expected, it must equal the user log from the first line
        // on, with the invoked and authority lines. Otherwise it must be absent or empty, so that
        // a command for an untrusted folder leaves no log lines in the installation.
        EXPECT_EQ(install, c.installLog ? user : std::vector<std::string>{});
    }
}

// Sets the variable that makes the development program throw, and expects it to have no effect.
// The run must end like a plain apply: exit code 1 and not 2, and five lines, namely invoked,
// authority, start, the unreadable plan and exit. Index 3 is therefore the place where "unhandled
// exception: ignored" would stand if the variable were read.
TEST(UpdaterFrame, TheProductFlavourHasNoHandlerSeam) {
    test::SimWorld world;
    test::ChildOptions options;
    options.env["KOVA_TEST_HANDLER_THROWS"] = "ignored";
    const test::ChildResult r = test::runChild(world, program("product"), {"apply", "C:\\plan.json"}, options);
    EXPECT_EQ(r.exitCode, 1u);
    const std::vector<std::string> user = messagesOf(world, kUserLog);
    ASSERT_EQ(user.size(), 5u);
    EXPECT_EQ(user[3], "cannot read plan \"C:\\plan.json\"");
}

}  // namespace
}  // namespace kova::updater
