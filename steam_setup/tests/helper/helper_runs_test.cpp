// Runs of the device-node helper: verified, resolved to the very file held, bounded in time,
// its output in the setup log; and the rollback of a failed driver install.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "steam_setup/helper/helper_runs.h"
#include "steam_setup/protected_folders.h"
#include "steam_setup/steam_registry.h"
#include "steam_setup/tests/setup_world.h"
#include "steam_setup/tests/store_depot.h"
#include "tests/support/driver_package.h"
#include "tests/support/eventually.h"

namespace kova::steam_setup {
namespace {

namespace fs = std::filesystem;
namespace p = kova::platform;
using namespace store_depot;
using test_world::LogCapture;
using test_world::TokenScope;

// The lines of the log in order, the helper's own lines (which carry no stamp) included.
std::vector<std::string> logLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack a newline. It then runs to the end of the text, and start moves
        // past the size, which ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t stamp = line.find("Z [");
        const std::size_t close = line.find("] ");
        // A stamped line has nineteen characters before "Z [" and a bracketed tag after it.
        // Everything up to and including "] " is cut, leaving the message. Requiring position 19
        // keeps a helper line intact when it has the same characters elsewhere.
        if (stamp == 19 && close != std::string::npos) line = line.substr(close + 2);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

// Looks for one whole line, wherever it stands, for tests in which the lines around it do not
// matter.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class HelperRuns : public test::SimWorldTest {
protected:
    TokenScope token{"elevated"};
    void SetUp() override {
        // The helper's ten minutes pass in 0.6 s; read once per process, before any wait.
        fs::create_directories(world.root() + "/policy");
        test::writeFile(world.root() + "/policy/time-scale", timeScale());
        trustRoots(world);
    }
    // The scale divides the waiting time: 600000 ms / 1000 = 600 ms. SetUp calls this after
    // construction, so an override in a derived fixture takes effect; a call from the constructor
    // would not reach it.
    virtual std::string timeScale() const { return "1000\n"; }
    static std::u16string w(const std::string& text) { return p::widen(text); }
    std::string calls() const { return test::devnodeCalls(world); }
    std::u16string stateIn(const std::string& folder) const { return w(folder + "\\.kova-driver-activation-state"); }
};

TEST_F(HelperRuns, AVerifiedHelperRunsWithItsLineVerbatimAndItsOutputInTheLog) {
    buildPackage(world, buildFolder(kB2), kB2);
    const std::string folder = buildFolder(kB2);
    const std::string arguments = "install \"" + folder + "\\kova_audio.inf\"   \"" + kStagingRoot +
                                  "\\.kova-driver-activation-state\"";
    LogCapture log(world);
    // Starts at a value the run should not return, so that the 0 below must have been written by
    // runDevnode.
    std::uint32_t code = 99;
    ASSERT_TRUE(runDevnode(w(folder), w(arguments), code));
    EXPECT_EQ(code, 0u);
    // The expected command line is the quoted helper path, one space, and then the arguments
    // exactly as passed, with their run of three spaces.
    const std::string line = "\"" + folder + "\\kova_devnode.exe\" " + arguments;
    // The raw text is split here, because the helper's own output line has no stamp.
    const std::vector<std::string> lines = logLines(log.text());
    ASSERT_GE(lines.size(), 4u);
    // Counted from the end, since at least one line comes before the run itself. The order to keep
    // is command, output, exit code.
    EXPECT_EQ(lines[lines.size() - 3], "run: " + line);
    EXPECT_EQ(lines[lines.size() - 2], "kova_devnode: RESULT=OK");
    EXPECT_EQ(lines[lines.size() - 1], "exit code 0");
    // The child saw the built line byte for byte (the spacing a rejoined argv would lose).
    EXPECT_NE(calls().find("\"commandLine\":" + nlohmann::json(line).dump()), std::string::npos) << calls();
}

TEST_F(HelperRuns, RefusedResolvedAndBoundedRuns) {
    const std::string folder = buildFolder(kB2);
    buildPackage(world, folder, kB2);
    const std::string helper = folder + "\\kova_devnode.exe";
    // No run up to the hanging helper yields an exit code, so this value must still be there when
    // that block checks it.
    std::uint32_t code = 77;

    {
        SCOPED_TRACE("another publisher's valid signature");
        // The signature stays valid and only the publisher changes, so the run is refused by the
        // signer rule. The block signs the helper again at its end, because the later blocks need
        // an accepted one.
        ASSERT_TRUE(signProgram(helperSource(Helper::StandIn), world.hostPath(helper), "publisher-other"));
        LogCapture log(world);
        EXPECT_FALSE(runDevnode(w(folder), u"remove \"x\"", code));
        EXPECT_TRUE(contains(log.messages(), "refusing to run an unverified \"" + helper + "\""));
        EXPECT_EQ(calls(), "");
        ASSERT_TRUE(signProgram(helperSource(Helper::StandIn), world.hostPath(helper), "maker-pinned"));
    }
    {
        SCOPED_TRACE("a file swapped in between the two opens");
        const std::string other = std::string(kStagingRoot) + "\\other.exe";
        fs::copy_file(world.hostPath(helper), world.hostPath(other));
        // Static, so that the lambda can use it without a capture.
        static std::u16string swapped;
        swapped = w(other);
        // The launch path is opened a second time after the helper has been verified, and the hook
        // sends that open to another file. The other file is an exact copy with the same
        // signature, so the refusal rests on its being a different file and not on its content.
        launchPathReopenObserver = [](std::u16string& path) { path = swapped; };
        LogCapture log(world);
        EXPECT_FALSE(runDevnode(w(folder), u"remove \"x\"", code));
        // Cleared before the next block, whose run must resolve its real path.
        launchPathReopenObserver = nullptr;
        EXPECT_TRUE(contains(log.messages(), "could not resolve a launch path for \"" + helper + "\" (error 1006)"));
        EXPECT_EQ(calls(), "");
    }
    {
        SCOPED_TRACE("a helper that hangs, and a replacement while it runs");
        test::setDevnodeScenario(world, "remove * hang\n");
        LogCapture log(world);
        std::atomic<bool> done{false};
        // Starts as true, so that the false expected later must come from the run.
        bool ran = true;
        // runDevnode blocks until the helper ends or its time is up, so it needs its own thread
        // while this one tries to replace the file.
        std::thread run([&] {
            ran = runDevnode(w(folder), u"remove \"x\"", code);
            done = true;
        });
        // The helper has recorded its call, so it is running by now and its file is held. Trying
        // earlier could reach the file before runDevnode had opened it.
        ASSERT_TRUE(test::eventually([&] { return calls().find("\"remove\"") != std::string::npos; }));
        // Held with read sharing only: nobody may put another file in its place.
        const std::string replacement = std::string(kStagingRoot) + "\\replacement.exe";
        test::writeFile(world.hostPath(replacement), "x");
        const p::HANDLE writer = p::CreateFileW(w(helper).c_str(), p::GENERIC_WRITE, p::FILE_SHARE_READ, nullptr,
                                                p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
        // Read straight after CreateFileW, before the move can overwrite the thread's last error.
        // Error 32 is the sharing violation.
        const p::DWORD writeError = p::GetLastError();
        const bool moved = p::MoveFileExW(w(replacement).c_str(), w(helper).c_str(), p::MOVEFILE_REPLACE_EXISTING);
        // The thread writes ran and code, so neither may be read before the join.
        run.join();
        EXPECT_EQ(writer, p::INVALID_HANDLE_VALUE);
        EXPECT_EQ(writeError, 32u);
        EXPECT_FALSE(moved);
        EXPECT_FALSE(ran);
        EXPECT_EQ(code, 77u);
        // The line reports the full limit of 600000 ms, although the scaled wait takes only 0.6 s.
        EXPECT_TRUE(contains(log.messages(), "\"" + helper + "\" did not finish in 600000 ms; terminating it"));
        test::setDevnodeScenario(world, "");
    }
    {
        SCOPED_TRACE("a program that cannot start");
        LogCapture log(world);
        // Calls runChild directly, so no signature is involved. Error 2 is the Windows code for a
        // file that was not found.
        EXPECT_FALSE(runChild(u"C:\\Windows\\System32\\missing.exe", u"/x", 1000, code));
        EXPECT_TRUE(contains(log.messages(), "could not start \"C:\\Windows\\System32\\missing.exe\" (error 2)"));
    }
}

TEST_F(HelperRuns, AHelperOnADriveWithoutALetterHasNoLaunchPath) {
    test::writeFile(world.root() + "/drives.conf", "D: fixed guid={0a1b2c3d-0000-4000-8000-000000000001} noletter\n");
    fs::create_directories(world.hostPath("D:\\pkg"));
    // The helper carries an accepted signature, so the failure below comes from the launch path
    // and not from the signer.
    ASSERT_TRUE(signProgram(helperSource(Helper::StandIn), world.hostPath("D:\\pkg\\kova_devnode.exe"), "maker-pinned"));
    LogCapture log(world);
    std::uint32_t code = 0;
    EXPECT_FALSE(runDevnode(u"D:\\pkg", u"remove \"x\"", code));
    EXPECT_TRUE(contains(log.messages(), "could not resolve a launch path for \"D:\\pkg\\kova_devnode.exe\" (error 1200)"));
    EXPECT_EQ(calls(), "");
}

class Rollback : public HelperRuns {
protected:
    const std::string root = kStagingRoot;
    const std::string candidate = buildFolder(kB2);
    const std::string previous = buildFolder(kB1);
    const std::string previousInf = buildFolder(kB1) + "\\kova_audio.inf";
    const std::string rollbackState = std::string(kStagingRoot) + "\\.kova-driver-rollback-state";
    // Build 0 with an empty INF stands for no previous driver and leads to device removal. A
    // nonzero build asks for that build to be bound again from the package holding the INF.
    bool rollback(std::uint32_t build, const std::string& inf) {
        return rollbackDriver(w(root), w(candidate), build, w(inf));
    }
};

TEST_F(Rollback, ByDeviceRemovalWithTheCandidatesHelper) {
    buildPackage(world, candidate, kB2);
    const struct {
        const char* scenario;
        bool result;
        // The hanging helper yields no exit code of its own, and the line then shows exit 0, the
        // same number as a success. Callers must go by the result, not by the number in the log.
        const char* line;
    } rows[] = {
        {"remove * exit 13\n", false, "rollback by device removal FAILED (exit 13)"},
        {"remove * hang\n", false, "rollback by device removal FAILED (exit 0)"},
        {"", true, "rollback by device removal completed (exit 0)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // Written again for every row, because a successful removal clears the value and a failed
        // one must leave it in place.
        ASSERT_TRUE(writeSteamString(u"StagedInf", w(candidate + "\\kova_audio.inf")));
        test::setDevnodeScenario(world, row.scenario);
        LogCapture log(world);
        EXPECT_EQ(rollback(0, ""), row.result);
        EXPECT_EQ(log.messages().back(), row.line);
        EXPECT_EQ(readSteamString(u"StagedInf").empty(), row.result);
    }
    EXPECT_NE(calls().find("\"args\":[" + nlohmann::json(candidate + "\\kova_audio.inf").dump() + "]"), std::string::npos)
        << calls();
}

TEST_F(Rollback, APreviousPackageThatCannotBeTrustedRunsNothing) {
    buildPackage(world, candidate, kB2);
    buildPackage(world, previous, kB1);
    fs::create_directories(world.hostPath("C:\\staging-old\\26080903"));
    // A copy of a good package, so the first two rows are refused for where it lies and not for
    // what it holds.
    fs::copy(world.hostPath(previous), world.hostPath("C:\\staging-old\\26080903"), fs::copy_options::recursive);
    const std::string unavailable =
        "rollback FAILED: previous driver build 26080903 exists but its recovery package is unavailable or invalid; "
        "retaining the existing device and recovery state";
    // The second row guards the boundary of a folder name: "C:\staging-old" begins with the text
    // "C:\staging" but is not inside it, so a plain prefix comparison would let it through.
    const struct {
        const char* what;
        std::string stagingRoot;
        std::string inf;
    } rows[] = {
        {"outside the staging root", root, "C:\\staging-old\\26080903\\kova_audio.inf"},
        {"a sibling with the root's name as prefix", "C:\\staging", "C:\\staging-old\\26080903\\kova_audio.inf"},
        {"a missing INF", root, root + "\\26080900\\kova_audio.inf"},
        {"no INF recorded", root, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log(world);
        EXPECT_FALSE(rollbackDriver(w(row.stagingRoot), w(candidate), kB1.number, w(row.inf)));
        // This is the whole log, so the refusal comes before any line about a signature.
        EXPECT_EQ(log.messages(), std::vector<std::string>{unavailable});
    }
    {
        SCOPED_TRACE("a tampered metadata digest");
        std::string metadata = test::readFile(world.hostPath(previous + "\\kova_driver_release.json"));
        // The searched text is 19 characters long: the quoted name takes 16, then come a colon, a
        // space and the opening quote. The sum is the index of the first digit of the digest.
        const std::size_t at = metadata.find("\"kova_audio.inf\": \"") + 19;
        // The digit is sure to change and remains a hex digit, so the digest keeps its form and
        // fails on its value.
        metadata[at] = metadata[at] == '0' ? '1' : '0';
        test::writeFile(world.hostPath(previous + "\\kova_driver_release.json"), metadata);
        LogCapture log(world);
        EXPECT_FALSE(rollback(kB1.number, previousInf));
        // Only the last line is compared, since the package check may log its own lines first.
        EXPECT_EQ(log.messages().back(), unavailable);
    }
    // One check for the whole test: no row may have started a helper, neither the candidate's nor
    // the previous one.
    EXPECT_EQ(calls(), "");
}

// Its helper runs are expected to finish: ten minutes pass in 12 s here, so that a slow
// sanitized run is not cut off.
class RollbackRebinding : public Rollback {
protected:
    std::string timeScale() const override { return "50\n"; }
};

TEST_F(RollbackRebinding, RebindingThePreviousBuild) {
    buildPackage(world, candidate, kB2);
    buildPackage(world, previous, kB1);
    const std::string stateHost = world.hostPath(rollbackState);
    {
        SCOPED_TRACE("an unsafe file where the rollback state goes");
        test::writeFile(stateHost, "planted");
        LogCapture log(world);
        // A file that this code did not write blocks the rollback before any helper runs, which
        // the empty call record confirms. It is deleted afterwards so that the rows below start
        // without it.
        EXPECT_FALSE(rollback(kB1.number, previousInf));
        EXPECT_EQ(log.messages().back(),
                  "rollback FAILED: recovery state could not be safely retired; retaining the existing device and "
                  "activation evidence");
        EXPECT_EQ(calls(), "");
        fs::remove(stateHost);
    }
    // Exit 10 is logged as selected, yet the call returns false and the state file stays, as it
    // does after a failure. Only exit 0 gives true and removes the file.
    const struct {
        const char* scenario;
        bool result;
        bool stateKept;
        const char* line;
    } rows[] = {
        {"install * exit 10\n", false, true, "rollback to driver build 26080903 selected (exit 10)"},
        {"install * exit 13\n", false, true, "rollback to driver build 26080903 FAILED (exit 13)"},
        {"", true, false, "rollback to driver build 26080903 selected (exit 0)"},
    };
    // The state file is not removed between rows, so the second and third start with the one left
    // before them. Such a leftover does not stop a new rollback, unlike the planted file above.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        test::setDevnodeScenario(world, row.scenario);
        LogCapture log(world);
        EXPECT_EQ(rollback(kB1.number, previousInf), row.result);
        EXPECT_EQ(log.messages().back(), row.line);
        EXPECT_EQ(fs::exists(stateHost), row.stateKept);
    }
    // The previous package's helper ran, told where its state goes and that this is a rollback.
    const std::string expected = "\"args\":[" + nlohmann::json(previousInf).dump() + "," +
                                 nlohmann::json(rollbackState).dump() + ",\"--rollback\"]";
    EXPECT_NE(calls().find(expected), std::string::npos) << calls();
}

}  // namespace
}  // namespace kova::steam_setup
