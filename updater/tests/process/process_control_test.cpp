// Stops, exact terminations and pinned children with real processes of a stand-in world on
// the scaled clock: the installed programs are app_stub copies signed with the test PKI's
// release signer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_image.h"
#include "kova/platform/text.h"
#include "updater/process/process_control.h"
#include "updater/tests/signature/signature_support.h"

namespace kova::updater {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;
using signature_test::run;

// The two program paths are built from this one, so it has to stay above them.
const std::string kInstall = "C:\\Program Files\\KOVA";
const std::string kApp = kInstall + "\\KOVA.exe";
const std::string kEngine = kInstall + "\\engine\\kova_engine.exe";

// The tests watch the process code from two sides: messages() holds the lines it logged, and
// starts() holds what the stubs recorded about themselves. Most take a count of one or both before
// acting and check only what was added.
class ProcessControlTest : public signature_test::SignatureWorldTest {
protected:
    // The base class has to set up its world first, as the policy folder is made under the root of
    // that world. The time scale is in place before any stub starts.
    void SetUp() override {
        SignatureWorldTest::SetUp();
        fs::create_directories(world.root() + "/policy");
        test::writeFile(world.root() + "/policy/time-scale", "100\n");
    }

    // app_stub signed with the release signer (or another), installed at a Windows path.
    std::string installStub(const std::string& windowsPath, const std::string& signer = "release") {
        // An empty result means the signing failed. That is recorded as a failure, but the
        // function still returns a usable path, since a gtest ASSERT can't be used in a function
        // that returns a value.
        const std::string host = signature_test::installSignedStub(world, windowsPath, signer);
        EXPECT_FALSE(host.empty()) << "signing " << windowsPath;
        return host.empty() ? world.hostPath(windowsPath) : host;
    }

    // The stub's start records, one per start.
    std::vector<std::string> starts() const {
        std::vector<std::string> out;
        const std::string path = world.root() + "/log/app-starts.log";
        // The log may not exist before the first stub starts, which counts as no starts and not as
        // an error.
        if (!test::fileExists(path)) return out;
        std::istringstream in(test::readFile(path));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // Starts a stub from its host path and waits for its start record.
    std::unique_ptr<test::Child> startStub(const std::string& host) {
        // Waits for the record count to grow, not for a particular line, so only one stub may be
        // starting at a time. The limit is 500 sleeps of 10 ms, about 5 seconds. The caller owns
        // the child.
        const std::size_t before = starts().size();
        auto child = std::make_unique<test::Child>(world, host, std::vector<std::string>{});
        for (int i = 0; i < 500 && starts().size() == before; ++i) ::usleep(10000);
        EXPECT_GT(starts().size(), before) << host;
        return child;
    }

    // Takes the value of messages().size() from before the step under test. The cap keeps the
    // erase within the list if it is now shorter than that.
    std::vector<std::string> linesSince(std::size_t before) const {
        std::vector<std::string> lines = messages();
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(before, lines.size())));
        return lines;
    }
};

// Two programs with the same file name run from different folders, so a match by name alone would
// return both pids. Letter case is ignored, but a bare file name or a path that is one character
// short finds nothing.
TEST_F(ProcessControlTest, ProcessesAreFoundByTheirWholeImagePath) {
    const std::string app = installStub(kApp);
    const std::string other = installStub("C:\\Other\\KOVA.exe");
    auto installed = startStub(app);
    auto elsewhere = startStub(other);
    const struct {
        std::u16string program;
        std::vector<p::DWORD> pids;
    } cases[] = {
        {p::widen(kApp), {static_cast<p::DWORD>(installed->pid())}},
        {u"c:\\program files\\kova\\kova.EXE", {static_cast<p::DWORD>(installed->pid())}},
        {u"C:\\Other\\KOVA.exe", {static_cast<p::DWORD>(elsewhere->pid())}},
        {u"KOVA.exe", {}},
        {u"C:\\Program Files\\KOVA\\KOVA.ex", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(findProcessesByImage(c.program), c.pids) << p::narrow(c.program);
    // The installed app is still running, so the wait uses up its limit and reports false.
    EXPECT_FALSE(waitForImageExit(p::widen(kApp), 500));
    elsewhere->kill(9);
    // The killed child is collected before the next check, so that its image is really gone by
    // then.
    elsewhere->wait();
    EXPECT_TRUE(waitForImageExit(u"C:\\Other\\KOVA.exe", 500));
}

// The app is handled first and the engine after it. The app's stub doesn't leave by itself, so
// this takes the path where the wait runs out and the process is terminated.
TEST_F(ProcessControlTest, StopTerminatesOnlyTheInstalledProgramsAfterTheirWaits) {
    const std::string app = installStub(kApp);
    const std::string other = installStub("C:\\Other\\KOVA.exe");
    installStub(kEngine);
    auto running = startStub(app);
    auto elsewhere = startStub(other);
    // Both counts are taken after the stubs have started, so that their own starts don't show up
    // in the checks.
    const std::size_t before = messages().size();
    const std::size_t startsBefore = starts().size();
    EXPECT_TRUE(stopInstalledApp(p::widen(kInstall)));
    const test::ChildResult result = running->wait(5000);
    EXPECT_TRUE(result.hadExitRecord);
    // This exit code separates a termination by the updater from an exit of the stub's own.
    EXPECT_EQ(result.exitCode, kTerminatedExitCode);
    EXPECT_TRUE(elsewhere->running());  // the same name in another folder is never touched
    // The comparison is exact, so it fixes the order of the steps as well. The engine's --stop is
    // started even though no engine was running.
    EXPECT_EQ(linesSince(before),
              (std::vector<std::string>{"waiting up to 15000 ms for installed app to exit", "installed app is gone",
                                        "stopping engine: \"" + kEngine + "\" --stop", "installed engine is gone"}));
    // The engine's stop ran from its pinned image, with its argument.
    const std::vector<std::string> records = starts();
    // The one new start is the engine's --stop. Asserted, since back() on an empty list would be
    // undefined.
    ASSERT_EQ(records.size(), startsBefore + 1);
    EXPECT_NE(records.back().find(" argv=--stop "), std::string::npos) << records.back();
}

// A stop command that doesn't return costs its 30000 ms limit and is then terminated. The whole
// stop still succeeds, because what counts is that no installed engine is left.
TEST_F(ProcessControlTest, AHangingEngineStopIsTerminatedAndTheStopGoesOn) {
    installStub(kEngine);
    test::writeFile(world.root() + "/policy/stub-stop-hangs", "");
    const std::size_t before = messages().size();
    EXPECT_TRUE(stopInstalledApp(p::widen(kInstall)));
    EXPECT_EQ(linesSince(before),
              (std::vector<std::string>{"waiting up to 15000 ms for installed app to exit", "installed app is gone",
                                        "stopping engine: \"" + kEngine + "\" --stop",
                                        "pinned child did not exit within 30000 ms, terminating: " + kEngine,
                                        "installed engine is gone"}));
}

TEST_F(ProcessControlTest, ARunningEngineOutlivingItsWaitIsTerminated) {
    // The stub's --stop reaches no other copy, as a stop of another session would not.
    const std::string engine = installStub(kEngine);
    auto running = startStub(engine);
    EXPECT_TRUE(stopInstalledApp(p::widen(kInstall)));
    const test::ChildResult result = running->wait(5000);
    // The code shows that the engine was terminated after its wait and did not end through the
    // --stop run.
    EXPECT_EQ(result.exitCode, kTerminatedExitCode);
}

// Finding a process and opening it to terminate it are separate steps, and the pid may stand for
// another program in between. The image is therefore checked again after the open.
TEST_F(ProcessControlTest, AProcessThatBecameAnotherProgramIsNotTerminated) {
    const std::string app = installStub(kApp);
    const std::string other = installStub("C:\\Other\\tool.exe");
    test::ChildOptions options;
    options.env["KOVA_STUB_REEXEC"] = other;
    // Started directly, because startStub passes neither arguments nor an environment.
    auto running = std::make_unique<test::Child>(world, app, std::vector<std::string>{"--run"}, options);
    // The signal below must not arrive before the stub is up, so its first start record is
    // awaited.
    for (int i = 0; i < 500 && starts().empty(); ++i) ::usleep(10000);
    ASSERT_EQ(starts().size(), 1u);
    // Between the snapshot and the open that would terminate it, it executes another program.
    p::process_host::beforeNextTerminateOpen([&](p::DWORD pid) {
        ::kill(static_cast<pid_t>(pid), SIGUSR1);
        // Waits for the second start record, so the process already runs the other program when
        // the open goes on.
        for (int i = 0; i < 500 && starts().size() < 2; ++i) ::usleep(10000);
    });
    const std::size_t before = messages().size();
    // True although nothing was terminated: a process that is no longer the app doesn't count as a
    // failure to stop it.
    EXPECT_TRUE(terminateExactProcess(p::widen(kApp)));
    ASSERT_EQ(starts().size(), 2u);
    EXPECT_NE(starts()[1].find(" argv=--reexeced "), std::string::npos) << starts()[1];
    // Executing another program keeps the pid, so the pid alone would not have shown the change.
    EXPECT_EQ(linesSince(before), std::vector<std::string>{"pid " + std::to_string(running->pid()) +
                                                           " changed identity before termination; skipping"});
    EXPECT_TRUE(running->running());
    // The same pid is now found under the other program's path, which confirms that it survived
    // the attempt.
    EXPECT_EQ(findProcessesByImage(u"C:\\Other\\tool.exe"), std::vector<p::DWORD>{static_cast<p::DWORD>(running->pid())});
}

// The one pin object is used for each attempt, so a refusal also has to leave it empty and ready
// for the next try, which succeeds at the end.
TEST_F(ProcessControlTest, PinsRefuseWhatCannotBeTrusted) {
    installStub(kApp);
    installStub("C:\\Program Files\\KOVA\\stray.exe", "stray");
    fs::create_directories(world.hostPath("C:\\Program Files\\KOVA\\folder.exe"));
    PinnedExecutable pin;
    // A folder is refused even though its name ends in .exe.
    EXPECT_FALSE(pinExecutable(pin, u"C:\\Program Files\\KOVA\\folder.exe"));
    EXPECT_EQ(pin.handle, p::INVALID_HANDLE_VALUE);
    EXPECT_FALSE(pinExecutable(pin, u"C:\\Program Files\\KOVA\\stray.exe"));
    // Only the start of the line is compared, up to the error code.
    EXPECT_NE(messages().back().find("signature gate: REJECTED \"C:\\Program Files\\KOVA\\stray.exe\" (WinVerifyTrust 0x800B010A"),
              std::string::npos);
    EXPECT_TRUE(pin.path.empty());
    EXPECT_FALSE(pinExecutable(pin, u"C:\\Program Files\\KOVA\\missing.exe"));
    EXPECT_EQ(messages().back(), "executable pin failed for \"C:\\Program Files\\KOVA\\missing.exe\" (error 0x00000002)");

    // Another process holding it open for writing.
    test::ChildOptions keepOpen;
    // The holder keeps the file open until its standard input closes, so that input must stay open
    // until the test closes it below.
    keepOpen.closeStdin = false;
    test::Child holder(world, test::simTool("hold_file"), {kApp, "rw", "rwd", "-1"}, keepOpen);
    // Without waiting for "held" the pin could be taken before the other process has the file
    // open.
    ASSERT_TRUE(holder.waitForOutput("held", 5000));
    EXPECT_FALSE(pinExecutable(pin, p::widen(kApp)));
    // 0x00000020 is 32, a sharing violation: a file that someone may still write to can't be
    // pinned.
    EXPECT_EQ(messages().back(), "executable pin failed for \"" + kApp + "\" (error 0x00000020)");
    holder.closeStdin();
    holder.wait();
    EXPECT_TRUE(pinExecutable(pin, p::widen(kApp)));
    EXPECT_EQ(pin.path, p::widen(kApp));
}

// A pin keeps the file open in a way that lets others read it but not write, delete or rename it.
// What was checked when it was pinned therefore stays what is on disk for programs going through
// the platform layer.
TEST_F(ProcessControlTest, APinnedProgramCannotBeChangedByOtherLayerProcesses) {
    installStub(kApp);
    PinnedExecutable pin;
    ASSERT_TRUE(pinExecutable(pin, p::widen(kApp)));
    const struct {
        std::vector<std::string> args;
        const char* error;
    } opens[] = {
        {{kApp, "w", "rwd", "0"}, "error 32"},
        {{kApp, "d", "rwd", "0"}, "error 32"},
        {{kApp, "r", "r", "0"}, "held"},  // reading alongside stays possible
    };
    for (const auto& o : opens) {
        const test::ChildResult r = test::runChild(world, test::simTool("hold_file"), o.args);
        EXPECT_NE(r.out.find(o.error), std::string::npos) << o.args[1] << ": " << r.out;
    }
    // The refusal holds within this process too, not just for the processes started above.
    EXPECT_FALSE(p::DeleteFileW(p::widen(kApp).c_str()));
    EXPECT_EQ(p::GetLastError(), p::ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(p::MoveFileExW(p::widen(kApp).c_str(), u"C:\\Program Files\\KOVA\\moved.exe", 0));
    pin.release();
    // The same move works once the pin is released, so the pin was what stood in its way.
    EXPECT_TRUE(p::MoveFileExW(p::widen(kApp).c_str(), u"C:\\Program Files\\KOVA\\moved.exe", 0));
}

// The child must run the file that was opened and checked, not whatever its path names at the
// moment of the start.
TEST_F(ProcessControlTest, APinnedChildRunsThePinnedFileWhateverItsNameLeadsTo) {
    const std::string app = installStub(kApp);
    // Taken before the swap, to be compared with the digest the running stub reports about itself.
    const std::string pinnedDigest = run("sha256sum '" + app + "' | cut -c1-64").substr(0, 64);
    PinnedExecutable pin;
    ASSERT_TRUE(pinExecutable(pin, p::widen(kApp)));
    // Outside the layer, another file is renamed over the name.
    const std::string other = installStub("C:\\Other\\KOVA.exe", "release-other");
    // A rename on the host doesn't go through the layer's sharing rules, so the open pin can't
    // prevent it.
    fs::rename(other, app);
    // Makes sure the two files differ; with equal digests the check of the child's record would
    // prove nothing.
    ASSERT_NE(run("sha256sum '" + app + "' | cut -c1-64").substr(0, 64), pinnedDigest);

    fs::create_directories(world.hostPath("C:\\work"));
    p::PROCESS_INFORMATION child{};
    ASSERT_TRUE(startPinnedChild(pin, u"--first \"two words\"", 0, u"C:\\work", child));
    for (int i = 0; i < 500 && starts().empty(); ++i) ::usleep(10000);
    ASSERT_EQ(starts().size(), 1u);
    const std::string record = starts()[0];
    // The record separates arguments with "|", so the quoted pair has arrived as one argument.
    EXPECT_NE(record.find(" argv=--first|two words "), std::string::npos) << record;
    EXPECT_NE(record.find(" cwd=" + world.hostPath("C:\\work") + " "), std::string::npos) << record;
    EXPECT_NE(record.find(" sha256=" + pinnedDigest), std::string::npos) << record;
    // The stub goes on running, so it is ended and waited for here. A successful start hands both
    // handles to the caller, who has to close them.
    p::TerminateProcess(child.hProcess, 1);
    p::WaitForSingleObject(child.hProcess, p::INFINITE);
    p::CloseHandle(child.hThread);
    p::CloseHandle(child.hProcess);

    // A missing working folder refuses the start with its error.
    const std::size_t before = messages().size();
    // The pin is still valid, so the missing folder alone causes this refusal.
    EXPECT_FALSE(startPinnedChild(pin, u"", 0, u"C:\\missing", child));
    EXPECT_EQ(linesSince(before),
              std::vector<std::string>{"CreateProcess failed for pinned \"" + kApp + "\" (error 0x00000002)"});
    // Without a pin there is nothing to start.
    PinnedExecutable none;
    // An empty pin is refused even with no working folder given.
    EXPECT_FALSE(startPinnedChild(none, u"", 0, nullptr, child));
}

TEST_F(ProcessControlTest, RunPinnedChildReadsTheExitCodeOrTerminatesAtTheLimit) {
    installStub(kEngine);
    PinnedExecutable pin;
    ASSERT_TRUE(pinExecutable(pin, p::widen(kEngine)));
    // A value the stub doesn't return, so a code that was read can be told from one that was never
    // written.
    p::DWORD exitCode = 77;
    EXPECT_TRUE(runPinnedChild(pin, u"--stop", 180000, exitCode));
    EXPECT_EQ(exitCode, 0u);
    // From here on the stub's --stop doesn't return, so the same call runs into its limit.
    test::writeFile(world.root() + "/policy/stub-stop-hangs", "");
    exitCode = 77;
    const std::size_t before = messages().size();
    EXPECT_FALSE(runPinnedChild(pin, u"--stop", 180000, exitCode));
    // After a termination at the limit the caller's variable is left as it was, so the exit code
    // may be used only when the call returned true.
    EXPECT_EQ(exitCode, 77u);
    EXPECT_EQ(linesSince(before),
              std::vector<std::string>{"pinned child did not exit within 180000 ms, terminating: " + kEngine});
}

}  // namespace
}  // namespace kova::updater
