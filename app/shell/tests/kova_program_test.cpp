// The KOVA program run as an installer runs it: command lines against exit code and the two
// standard streams, the report on disk, and nothing of the windowed application touched.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/shell/startup/cohort_probe.h"
#include "tests/support/build_paths.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"
#include "tests/support/store_install.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The exit code stays -1 when the program could not be started or was ended by a signal, a value
// no test here expects.
struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Puts the built program into the simulated installation and starts it from there as a real child
// process, so exit codes, streams and files are observed from outside.
class KovaProgramTest : public kova::test::SimWorldTest {
protected:
    void SetUp() override {
        program_ = world.hostPath(std::string(kova::test::kInstallRoot) + "\\KOVA.exe");
        // A hard link avoids copying the binary but cannot cross file systems, so a failed link
        // falls back to a copy, and copy_file throws if that fails as well.
        const std::string built = kova::test::buildTreeDir() + "/bin/app/KOVA.exe";
        // A link would lead the program's own path out of the world.
        if (::link(built.c_str(), program_.c_str()) != 0) fs::copy_file(built, program_);
        // Reports can be written here, while C:\Missing is deliberately left uncreated for the
        // cases that need an absent folder.
        fs::create_directories(world.hostPath("C:\\Reports"));
    }

    // Runs the program with `args`; with `closeStdout` its standard output is closed.
    ProgramRun run(const std::vector<std::string>& args, bool closeStdout = false) {
        int out[2], err[2];
        // Close-on-exec keeps the pipe ends out of the program; it gets just the copies that dup2
        // makes on 1 and 2. Otherwise a run with closed standard output would still hold that pipe
        // under another number.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // With 1 closed, the next file the program opens would be given that number, and text
        // meant for standard output would land in it. The run without standard output relies on
        // this.
        if (closeStdout) posix_spawn_file_actions_addclose(&actions, 1);
        else posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> envText;
        for (const auto& [name, value] : world.childEnvironment()) envText.push_back(name + "=" + value);
        // The pointers are taken once envText is complete, since a later push_back could move the
        // strings and leave them dangling. The same order is kept for argvText and argv below.
        std::vector<char*> env;
        for (std::string& e : envText) env.push_back(e.data());
        env.push_back(nullptr);
        std::vector<std::string> argvText{program_};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        // The child gets the world's environment in place of the test's own, so what is set on the
        // machine running the tests does not reach it.
        const int spawned = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        ProgramRun result;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << program_;
            ::close(out[0]);
            ::close(err[0]);
            return result;
        }
        // Both pipes are watched together: reading one to its end first could hang for good if the
        // program filled the other and waited for a reader. End of file can arrive because the
        // parent's write ends were closed above.
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* sinks[2] = {&result.out, &result.err};
        int open = 2;
        // The 30 seconds apply to one wait, not to the whole run, and start anew whenever
        // something arrives. A timeout (0) or an error (-1) leaves the loop with what was read so
        // far.
        while (open > 0 && ::poll(fds, 2, 30000) > 0) {
            for (int i = 0; i < 2; ++i) {
                // Any event counts, not just POLLIN: a closed pipe with no data left reports a
                // hang-up alone, and the read then returns 0 and closes this side.
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    // poll skips entries with a negative descriptor and clears their revents, so a
                    // finished stream cannot wake the loop again.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        // Descriptors are still open here only if the loop ended early.
        for (pollfd& p : fds)
            if (p.fd >= 0) ::close(p.fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    std::string program_;
};

TEST_F(KovaProgramTest, CommandLinesGiveTheirExitCodeAndStreams) {
    // The expected texts come from the application's own functions, so rewording them does not
    // break this test; it checks which stream they go to and with what code.
    const std::string help = cohortProbeHelpText();
    const std::string error = cohortProbeErrorText();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;
    };
    // Order and letter case of the probe flag matter, yet a wrong use still ends in 64 and does
    // not start the windowed application, which would exit with 1 here. 64 and 73 match EX_USAGE
    // and EX_CANTCREAT of sysexits.h. The last row ends in 20 with its report written, as this
    // world holds no verified installation.
    const Case cases[] = {
        {{"--kova-cohort-probe", "--help"}, 0, help, ""},
        {{"--KOVA-COHORT-PROBE", "--help"}, 64, "", error},
        {{"--help", "--kova-cohort-probe"}, 64, "", error},
        {{"--kova-cohort-probe"}, 64, "", error},
        {{"--start-minimized", "--kova-cohort-probe"}, 64, "", error},
        {{"--kova-cohort-probe", "--report", "C:\\com0\\r.json"}, 64, "", error},
        {{"--kova-cohort-probe", "--report", "C:\\Reports\\r.txt"}, 64, "", error},
        // A fourth argument: refused before the path (a missing folder, else 73) is looked at.
        {{"--kova-cohort-probe", "--report", "C:\\Missing\\r.json", "x"}, 64, "", error},
        {{"--kova-cohort-probe", "--report", "C:\\Missing\\r.json"}, 73, "", ""},
        {{"--kova-cohort-probe", "--report", "C:\\Reports\\my report (1).json"}, 20, "", ""},
    };
    for (const Case& c : cases) {
        const ProgramRun result = run(c.args);
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        EXPECT_EQ(result.exitCode, c.exitCode) << line;
        EXPECT_EQ(result.out, c.out) << line;
        EXPECT_EQ(result.err, c.err) << line;
    }
    EXPECT_TRUE(fs::exists(world.hostPath("C:\\Reports\\my report (1).json")));
    // The run that ended in 73 must not have created the missing folder on its way.
    EXPECT_FALSE(fs::exists(world.hostPath("C:\\Missing")));
}

TEST_F(KovaProgramTest, WithoutStandardOutputTheHelpRunStillSucceeds) {
    const ProgramRun result = run({"--kova-cohort-probe", "--help"}, true);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    // A report run without it: nothing opened on the way takes the stream's place.
    const ProgramRun report = run({"--kova-cohort-probe", "--report", "C:\\Reports\\closed.json"}, true);
    EXPECT_EQ(report.exitCode, 20);
    const std::string text = kova::test::readFile(world.hostPath("C:\\Reports\\closed.json"));
    // rfind with position 0 matches at the very start or not at all, so this is a prefix test.
    // Together with the single newline below it shows that the file holds one line of report and
    // no stray output before it.
    EXPECT_EQ(text.rfind("{\"schema\": \"kova.cohort-probe.v1\"", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(KovaProgramTest, AVerifiedBridgeGivesZeroAndTheProbeLeavesNoLog) {
    // The program of a store installation, versioned and signed, its libraries beside it.
    kova::test::StoreInstall install(world);
    ASSERT_TRUE(install.installAll(kova::test::buildTreeDir() + "/bin/app/KOVA.exe"));
    // run() starts whatever program_ names, so from here on the installed copy is used in place of
    // the one SetUp placed.
    program_ = install.hostPath("KOVA.exe");
    const ProgramRun result = run({"--kova-cohort-probe", "--report", "C:\\Reports\\r.json"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string text = kova::test::readFile(world.hostPath("C:\\Reports\\r.json"));
    EXPECT_NE(text.find("\"status\": \"verified\""), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(world.hostPath(std::string(kova::test::SimWorld::kLocalAppData) + "\\KOVA\\app.log")));
}

// The counterpart of the probe runs: the same program without the probe flag goes on to the
// window, finds no display, and stops with one line on standard error before an application log
// exists.
TEST_F(KovaProgramTest, WithoutTheProbeAndWithoutADisplayTheApplicationSaysWhyAndOpensNothing) {
    const ProgramRun result = run({"--start-minimized"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "KOVA: no display (DISPLAY is not set); the window cannot open\n");
    EXPECT_FALSE(fs::exists(world.hostPath(std::string(kova::test::SimWorld::kLocalAppData) + "\\KOVA\\app.log")));
}

}  // namespace
