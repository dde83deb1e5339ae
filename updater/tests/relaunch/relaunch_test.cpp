// The relaunch over session layouts of a stand-in world: the helper (relaunch_probe) runs with
// the token and session of each row, explorer.exe stand-ins (app_stub copies) run in their
// sessions with their tokens, some of them as their session's desktop shell, and the
// relaunched KOVA.exe (a signed app_stub) records the token and session it was given.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "updater/process/relaunch.h"
#include "updater/tests/signature/signature_support.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;
using signature_test::run;

// Windows paths are what the helper gets as arguments; checks on the host side go through
// world.hostPath first.
const std::string kInstall = "C:\\Program Files\\KOVA";
const std::string kApp = kInstall + "\\KOVA.exe";

struct ShellSpec {
    std::string path;  // Windows path of the explorer.exe stand-in
    std::string session;
    std::string token;  // its KOVA_SIM_TOKEN ("" medium, not elevated)
    bool desktop = false;  // it answers as its session's desktop shell
};

// The fixture is new for each test, but the rows inside a test share its world. Files left by one
// row are still there for the next, so a row clears the shells, logs and session or policy files
// it depends on before it starts a process.
class RelaunchTest : public signature_test::SignatureWorldTest {
protected:
    // The base call comes first because everything after it writes below world.root().
    void SetUp() override {
        SignatureWorldTest::SetUp();
        fs::create_directories(world.root() + "/policy");
        test::writeFile(world.root() + "/policy/time-scale", "100\n");
        // A child running as the world's unprivileged account records its start there too.
        fs::permissions(world.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        resetLog();
        // The system profile's folder, where a helper running as SYSTEM logs.
        fs::create_directories(world.hostPath("C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local"));
    }

    // The assertion here ends only this function: after a failed signing the test is marked failed
    // but the caller carries on.
    void install(const std::string& windowsPath, const std::string& signer = "release") {
        ASSERT_FALSE(signature_test::installSignedStub(world, windowsPath, signer).empty()) << "signing " << windowsPath;
    }

    void startShell(const ShellSpec& shell) {
        const std::string host = world.hostPath(shell.path);
        // Several shells may share one path, in one row or across rows. The copy is made only the
        // first time, since copy_file without an overwrite option fails on an existing target.
        if (!fs::exists(host)) {
            fs::create_directories(fs::path(host).parent_path());
            fs::copy_file(test::simTool("app_stub"), host);
        }
        test::ChildOptions options;
        options.env["KOVA_SIM_SESSION"] = shell.session;
        // An empty token leaves the variable unset rather than set to nothing; such a process
        // shows up in its start record as "token=" followed directly by a space.
        if (!shell.token.empty()) options.env["KOVA_SIM_TOKEN"] = shell.token;
        options.timeoutMs = 120000;
        std::vector<std::string> args = {"--shell"};
        if (shell.desktop) args.push_back("--desktop");
        // Kept in the fixture so the process object outlives this call. The position in shells_ is
        // the start order, which CandidatesOfARunningWorld relies on to find each pid.
        shells_.push_back(std::make_unique<test::Child>(world, host, args, options));
        // Its own start record, not merely a new line: until the stand-in has started, its
        // environment is still the test's, with no session of its own.
        const std::string own = "pid=" + std::to_string(shells_.back()->pid()) + " ";
        // Up to 6000 rounds of 10 ms, so about 60 seconds, which stays below the shell's own 120
        // second timeout.
        bool started = false;
        for (int i = 0; i < 6000 && !started; ++i) {
            // A record starts with "pid=<number> ". The match is anchored at position 0 and
            // includes the trailing space, so pid 12 is not taken for pid 123.
            for (const std::string& r : records()) started = started || r.rfind(own, 0) == 0;
            if (!started) ::usleep(10000);
        }
        ASSERT_TRUE(started) << "the shell " << shell.path << " never recorded its start";
    }

    // All start records in file order, shells and applications alike. A missing log reads as no
    // starts, so polling callers need no check of their own.
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        const std::string path = world.root() + "/log/app-starts.log";
        if (!test::fileExists(path)) return out;
        std::istringstream in(test::readFile(path));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The starts of the application itself (not of the shells).
    std::vector<std::string> appStarts() const {
        std::vector<std::string> out;
        for (const std::string& r : records()) {
            // Two forms mark a shell: "--shell" alone is followed by the space before the next
            // field, while "--shell|" is followed by a further argument such as --desktop. Testing
            // just one form would count the other kind of shell as an application start.
            if (r.find(" argv=--shell ") == std::string::npos && r.find(" argv=--shell|") == std::string::npos) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Both logs a helper may write, user's and the system profile's, messages only.
    std::vector<std::string> helperLog() const {
        std::vector<std::string> out;
        // The user's log is read before the system profile's and both end up in one list, so a
        // test comparing the whole list also notices a line written to the other log.
        for (const char* log : {"C:\\Users\\user\\AppData\\Local\\KOVA\\updater.log",
                                "C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local\\KOVA\\updater.log"}) {
            const std::string path = world.hostPath(log);
            if (!test::fileExists(path)) continue;
            std::istringstream in(test::readFile(path));
            // The first 26 characters stand before the message and are cut so that rows can
            // compare fixed text. A shorter line is kept whole, because substr throws when it
            // starts past the end.
            for (std::string line; std::getline(in, line);) out.push_back(line.size() >= 26 ? line.substr(26) : line);
        }
        return out;
    }

    // Runs relaunch_probe with the given session and token, with a 60 second limit. An empty token
    // leaves KOVA_SIM_TOKEN unset, as in startShell.
    test::ChildResult helper(const std::vector<std::string>& args, const std::string& session, const std::string& token) {
        test::ChildOptions options;
        options.env["KOVA_SIM_SESSION"] = session;
        if (!token.empty()) options.env["KOVA_SIM_TOKEN"] = token;
        options.timeoutMs = 60000;
        return test::runChild(world, test::buildTreeDir() + "/bin/test/relaunch_probe", args, options);
    }

    void resetLog() {
        fs::remove_all(world.root() + "/log");
        fs::create_directories(world.root() + "/log");
        fs::permissions(world.root() + "/log", fs::perms::all);
        test::writeFile(world.root() + "/log/app-starts.log", "");
        fs::permissions(world.root() + "/log/app-starts.log", fs::perms::owner_read | fs::perms::owner_write |
                                                                  fs::perms::group_read | fs::perms::group_write |
                                                                  fs::perms::others_read | fs::perms::others_write);
    }

    // Relaunched applications are no children of the test: they end when told to.
    void quitApps() {
        // The starts are read before the quit request is written; their pids are the ones waited
        // for below.
        const std::vector<std::string> starts = appStarts();
        test::writeFile(world.root() + "/log/app-quit", "");
        for (const std::string& r : starts) {
            // Skips the four characters of "pid="; atoi then stops at the space after the number.
            const int pid = std::atoi(r.c_str() + 4);
            // An orphan may end as this process's child: reap it.
            for (int i = 0; i < 500 && ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) != pid; ++i) ::usleep(10000);
        }
        // The shells go while the quit request still exists; the request is removed last so that
        // it does not reach applications started later.
        shells_.clear();
        fs::remove(world.root() + "/log/app-quit");
    }

    // The running shells in start order, owned here; clearing the vector gives them up.
    std::vector<std::unique_ptr<test::Child>> shells_;
};

// One row of RoutesOverSessionLayouts. With relaunched false the last three fields are not read
// and stay empty: such a row expects exit code 1, no start and an empty log.
struct LayoutCase {
    const char* what;
    std::string helperSession;
    std::string helperToken;
    std::string console;  // "" the default (session 1 at the console)
    std::vector<ShellSpec> shells;
    bool relaunched;
    std::string line;         // the route's line
    std::string appSession;   // the relaunched application's session
    std::string appToken;     // and token record: its shell's
};

// Each row sets up the console and shells, runs the helper once and compares three things: its
// exit code, the start record of the application and the exact log. The log line tells which route
// was taken, so a relaunch by the wrong route fails too.
TEST_F(RelaunchTest, RoutesOverSessionLayouts) {
    const std::string explorer = "C:\\Windows\\explorer.exe";
    const std::string misplaced = "C:\\Users\\user\\Downloads\\explorer.exe";
    const std::vector<LayoutCase> cases = {
        {"elevated helper beside the user's shell", "1", "elevated", "", {{explorer, "1", ""}}, true,
         "relaunched via shell token", "1", ""},
        {"medium-plus shell is medium", "1", "elevated", "", {{explorer, "1", "integrity=0x2100"}}, true,
         "relaunched via shell token", "1", "integrity=0x2100"},
        {"an elevated shell of the same session lends nothing; the console user's does", "1", "elevated", "2",
         {{explorer, "1", "elevated"}, {explorer, "2", ""}}, true,
         "relaunched into interactive session 2 via standard-user token", "2", ""},
        {"SYSTEM in session 0 with a user at the console", "0", "system", "", {{explorer, "1", ""}}, true,
         "relaunched into interactive session 1 via standard-user token", "1", ""},
        {"the shell's account is the application's", "0", "system", "", {{explorer, "1", "uid=65534"}}, true,
         "relaunched into interactive session 1 via standard-user token", "1", "uid=65534"},
        {"misplaced, elevated and high-integrity shells are never used", "0", "system", "",
         {{misplaced, "1", ""}, {explorer, "1", "elevated"}, {explorer, "1", "integrity=0x3000"}}, false, "", "", ""},
        {"a shell in session 0 is no candidate", "0", "system", "", {{explorer, "0", ""}}, false, "", "", ""},
        {"nobody signed in", "0", "system", "none", {}, false, "", "", ""},
        {"token routes failing, the desktop shell starts it as itself", "1", "elevated", "",
         {{misplaced, "1", "", true}, {explorer, "1", "elevated"}}, true, "relaunched via desktop shell fallback", "1", ""},
        {"the desktop shell's medium-plus token is its own", "1", "elevated", "", {{misplaced, "1", "integrity=0x2100", true}},
         true, "relaunched via desktop shell fallback", "1", "integrity=0x2100"},
        {"no desktop shell answers", "1", "elevated", "", {{explorer, "1", "elevated"}, {misplaced, "1", ""}}, false, "", "",
         ""},
        {"another session's desktop shell is not this session's", "1", "elevated", "", {{misplaced, "2", "", true}}, false, "",
         "", ""},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        shells_.clear();
        resetLog();
        // The helper's logs lie outside the folder resetLog clears. Both are removed here because
        // the row expects exactly one line, or none, over the two together.
        fs::remove_all(world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA"));
        fs::remove_all(world.hostPath("C:\\Windows\\System32\\config\\systemprofile\\AppData\\Local\\KOVA"));
        install(kApp);
        fs::create_directories(world.root() + "/session");
        // The default console is expressed by the absence of the file, so a value from the
        // previous row has to be deleted. Removing a file that does not exist is no error.
        if (c.console.empty()) {
            fs::remove(world.root() + "/session/console");
        } else {
            test::writeFile(world.root() + "/session/console", c.console + "\n");
        }
        for (const ShellSpec& s : c.shells) startShell(s);
        const test::ChildResult result = helper({"app", kApp, kInstall}, c.helperSession, c.helperToken);
        EXPECT_EQ(result.exitCode, c.relaunched ? 0u : 1u) << result.out;
        // The helper may exit before the application has written its record, so a row expecting a
        // start polls for up to 500 times 10 ms, about 5 seconds.
        for (int i = 0; c.relaunched && i < 500 && appStarts().empty(); ++i) ::usleep(10000);
        const std::vector<std::string> starts = appStarts();
        // Done before the checks: ASSERT_EQ below leaves the test at once and would otherwise
        // leave the relaunched application running.
        quitApps();
        const std::vector<std::string> log = helperLog();
        if (c.relaunched) {
            ASSERT_EQ(starts.size(), 1u);
            // The application has the shell's token record, never the helper's.
            EXPECT_NE(starts[0].find(" token=" + c.appToken + " session=" + c.appSession + " "), std::string::npos)
                << starts[0];
            EXPECT_NE(starts[0].find(" cwd=" + world.hostPath(kInstall) + " "), std::string::npos) << starts[0];
            // The account is the last field of a record. A token record of "uid=65534" expects
            // that same text there, while one such as "integrity=0x2100", or an empty one, names
            // no account and expects "uid=0".
            const std::string uid = c.appToken.rfind("uid=", 0) == 0 ? c.appToken : "uid=0";
            EXPECT_EQ(starts[0].substr(starts[0].rfind(' ') + 1), uid) << starts[0];
            EXPECT_EQ(log, std::vector<std::string>{c.line});
        } else {
            // The streamed text is evaluated only when the check fails, that is when the vector
            // has an element, so the index is valid here and in the next line.
            EXPECT_TRUE(starts.empty()) << starts[0];
            EXPECT_TRUE(log.empty()) << log[0];
        }
    }
}

// Each fault names one step and the result it gives, and the probe has to print that very result:
// "view 8000ffff" must come back as 0x8000ffff. The rows without an answering shell in session 1
// expect 0x80080005.
TEST_F(RelaunchTest, TheDesktopShellAnswersWithEachStepsResult) {
    const std::string misplaced = "C:\\Users\\user\\Downloads\\explorer.exe";
    const struct {
        const char* what;
        std::vector<ShellSpec> shells;
        const char* fault;  // the shell's failing call, or null
        std::string result;
    } cases[] = {
        {"no shell answers", {}, nullptr, "0x80080005"},
        {"only another session's shell answers", {{misplaced, "2", "", true}}, nullptr, "0x80080005"},
        {"the desktop window is gone", {{misplaced, "1", "", true}}, "find 80004005", "0x80004005"},
        {"the view is gone", {{misplaced, "1", "", true}}, "view 8000ffff", "0x8000ffff"},
        {"the start fails", {{misplaced, "1", "", true}}, "execute 800704c7", "0x800704c7"},
        {"the shell starts it", {{misplaced, "1", "", true}}, nullptr, "0x00000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shells_.clear();
        resetLog();
        install(kApp);
        fs::create_directories(world.root() + "/policy");
        // The policy folder is not touched by resetLog, so the previous row's fault would still be
        // in force for a row that has none.
        fs::remove(world.root() + "/policy/desktop-shell-fault");
        if (c.fault) test::writeFile(world.root() + "/policy/desktop-shell-fault", std::string(c.fault) + "\n");
        for (const ShellSpec& s : c.shells) startShell(s);
        const test::ChildResult result = helper({"desktop", kApp, kInstall}, "1", "elevated");
        // The entire output is compared, newline included, so the probe may print nothing but the
        // result.
        EXPECT_EQ(result.out, c.result + "\n");
        const bool started = c.result == "0x00000000";
        for (int i = 0; started && i < 500 && appStarts().empty(); ++i) ::usleep(10000);
        const std::vector<std::string> starts = appStarts();
        quitApps();
        ASSERT_EQ(starts.size(), started ? 1u : 0u);
        const std::string shellLog = world.root() + "/log/desktop-shell.log";
        if (started) {
            // No arguments, the installation as folder, no verb, shown normally; the shell's token.
            EXPECT_EQ(test::readFile(shellLog), kApp + "\t\t" + kInstall + "\t\t1\n");
            // The empty "argv=" and "token=" are each followed by a space, which makes the match
            // fail if either holds a value.
            EXPECT_NE(starts[0].find(" argv= cwd=" + world.hostPath(kInstall) + " token= session=1 "), std::string::npos)
                << starts[0];
        } else {
            // resetLog has removed this file at the start of the row, so its absence shows that
            // this row's shell logged no start.
            EXPECT_FALSE(test::fileExists(shellLog));
        }
    }
}

TEST_F(RelaunchTest, AnUntrustedApplicationIsNeverStarted) {
    install(kApp, "stray");
    // A medium shell in the helper's own session would be enough for the token route, as the first
    // layout row shows, so the refusal comes from the application's signer and not from a lack of
    // shells.
    startShell({"C:\\Windows\\explorer.exe", "1", ""});
    const test::ChildResult result = helper({"app", kApp, kInstall}, "1", "elevated");
    EXPECT_EQ(result.exitCode, 1u);
    const std::vector<std::string> log = helperLog();
    // Must be an ASSERT: the next lines index both elements.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].rfind("signature gate: REJECTED", 0), 0u) << log[0];
    EXPECT_EQ(log[1], "relaunch refused an untrusted or unpinnable app image");
    EXPECT_TRUE(appStarts().empty());
}

// Ordering alone, without processes. The helper's own session gets rank 3, the console's 2, others
// 1; sessions 0 and 0xFFFFFFFF drop out. Higher ranks come first, then lower sessions, then lower
// pids. With own 3 and console 2, pids 5 and 40 lead with rank 3, 30 follows with 2, then 10 and
// 20 of session 1.
TEST(ShellCandidates, OrderByRankSessionAndProcess) {
    const std::vector<ShellCandidate> shells = {{40, 3, 0}, {10, 1, 0}, {30, 2, 0}, {20, 1, 0},
                                                {50, 0, 0}, {60, 0xFFFFFFFFu, 0}, {5, 3, 0}};
    const struct {
        unsigned own;
        unsigned console;
        std::vector<std::pair<unsigned, int>> order;  // pid, rank
    } cases[] = {
        {3, 2, {{5, 3}, {40, 3}, {30, 2}, {10, 1}, {20, 1}}},
        {0, 2, {{30, 2}, {10, 1}, {20, 1}, {5, 1}, {40, 1}}},
        {0, 0xFFFFFFFFu, {{10, 1}, {20, 1}, {30, 1}, {5, 1}, {40, 1}}},
        {1, 1, {{10, 3}, {20, 3}, {30, 1}, {5, 1}, {40, 1}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<unsigned, int>> got;
        for (const ShellCandidate& s : orderShellCandidates(shells, c.own, c.console)) got.emplace_back(s.processId, s.rank);
        EXPECT_EQ(got, c.order) << c.own << "/" << c.console;
    }
}

TEST_F(RelaunchTest, CandidatesOfARunningWorld) {
    startShell({"C:\\Windows\\explorer.exe", "2", ""});
    startShell({"C:\\Windows\\explorer.exe", "1", ""});
    startShell({"C:\\Windows\\explorer.exe", "0", ""});
    fs::create_directories(world.root() + "/session");
    test::writeFile(world.root() + "/session/console", "2\n");
    const test::ChildResult result = helper({"candidates"}, "0", "system");
    // The shell of session 2 was started first and is listed first because the console is there,
    // giving rank 2; session 1 gets rank 1. The third shell, in session 0, must not appear at all.
    const std::string expected = std::to_string(shells_[0]->pid()) + " 2 2\n" + std::to_string(shells_[1]->pid()) + " 1 1\n";
    EXPECT_EQ(result.out, expected);
}

// The guard goes out of scope armed in each row. A leftover recovery file must suppress the
// relaunch even though a usable shell is running; without one, the relaunch is tried and its
// outcome logged.
TEST_F(RelaunchTest, PreflightGuardHonoursRecoveryState) {
    const struct {
        const char* what;
        const char* leftover;  // file left in the installation, or null
        bool shell;
        std::vector<std::string> log;
    } cases[] = {
        {"maintenance marker", ".kova-maintenance", true, {"automatic relaunch suppressed: recovery state is active"}},
        {"journal alone", ".kova-update-transaction.json", true, {"automatic relaunch suppressed: recovery state is active"}},
        {"neither", nullptr, true, {"relaunched via shell token"}},
        {"the relaunch fails", nullptr, false, {"automatic preflight-failure relaunch did not succeed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shells_.clear();
        resetLog();
        fs::remove_all(world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA"));
        // Deletes the previous row's marker or journal together with the installation; otherwise
        // the row with neither file would still be suppressed.
        fs::remove_all(world.hostPath(kInstall));
        install(kApp);
        // Comes after install, which puts the application into the folder this file is written to.
        if (c.leftover) test::writeFile(world.hostPath(kInstall + "\\" + c.leftover), "{}");
        if (c.shell) startShell({"C:\\Windows\\explorer.exe", "1", ""});
        // The exit code is not looked at because the probe returns 0 for "guard" whether or not
        // the relaunch worked; the log and the start records decide.
        helper({"guard", kInstall}, "1", "elevated");
        // Derived from the expected log line, so changing that text in the table without changing
        // it here would make the row expect no start.
        const std::size_t expected = c.log[0] == "relaunched via shell token" ? 1u : 0u;
        for (int i = 0; expected && i < 500 && appStarts().empty(); ++i) ::usleep(10000);
        EXPECT_EQ(helperLog(), c.log);
        EXPECT_EQ(appStarts().size(), expected);
        quitApps();
    }
}

}  // namespace
}  // namespace kova::updater
