// Shared by the start guard and install-health tests: an installation in the test's world,
// the application running from it, and the lines written to the application log.
#pragma once

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include <signal.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/bridge/engine_client/engine_client.h"
#include "app/services/install_folders.h"
#include "app/store/steamworks_runtime.h"
#include "kova/platform/text.h"
#include "tests/support/install_fixtures.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"

namespace kova::test {

// Gives install tests a simulated installation to run from and a record of what is logged. SetUp
// sends JUCE's current logger into the fixture's capturing one, points the application folder at
// the install root and creates that folder. A test may then copy the fake engine to the installed
// path together with its start options. The fake engine's starts.log is the shared record of
// started processes: tests read it as lines, and TearDown takes the process ids to kill from it.
class CapturingLogger : public juce::Logger {
public:
    void logMessage(const juce::String& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(message.toStdString());
    }
    int count(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
    }
    // Counts lines, not occurrences: a line that holds the part twice still adds one.
    int countContaining(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        }));
    }
    // Returns a copy made under the lock, so a test can walk it while other threads go on logging.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class InstallationTest : public SimWorldTest {
protected:
    static constexpr const char* kEngineProgram = "C:\\Program Files\\KOVA\\engine\\kova_engine.exe";

    void SetUp() override {
        juce::Logger::setCurrentLogger(&log);
        EngineClient::resetLogOnceForTesting();
        runFrom(kInstallRoot);
        std::filesystem::create_directories(installPath(world, ""));
        // This test program stands in for the standalone copy in the installation folder.
        steam::SteamworksRuntime::instance().setContextForTests({});
    }
    void TearDown() override {
        for (int pid : startedPids()) ::kill(pid, SIGKILL);
        // JUCE keeps only a raw pointer to the current logger, so it must be cleared before the
        // fixture destroys log.
        juce::Logger::setCurrentLogger(nullptr);
        bridge::setApplicationFolderForTesting({});
    }

    void runFrom(const std::string& windowsFolder) { bridge::setApplicationFolderForTesting(platform::widen(windowsFolder)); }
    std::string host(const std::string& windowsPath) const { return world.hostPath(windowsPath); }

    // The fake engine as the installed engine program, with the options it starts with.
    void installFakeEngine(const std::string& args, const std::string& windowsPath = kEngineProgram) {
        const std::string target = host(windowsPath);
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        // Overwriting lets a test install a second time at the same path, where copy_file would
        // otherwise fail on the existing program.
        std::filesystem::copy_file(simTool("fake_engine"), target, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::create_directories(world.root() + "/fake_engine");
        writeFile(world.root() + "/fake_engine/installed.args", args);
    }
    std::vector<std::string> starts() const {
        std::vector<std::string> lines;
        std::istringstream in(readFile(world.root() + "/fake_engine/starts.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<int> startedPids() const {
        std::vector<int> pids;
        for (const std::string& line : starts()) {
            const auto at = line.find("\tpid ");
            // The mark "\tpid " is five characters long, so at + 5 is the first digit, and stoi
            // stops at the first character after the number: "\tpid 4211\tx" gives 4211. A line
            // without the mark is skipped.
            if (at != std::string::npos) pids.push_back(std::stoi(line.substr(at + 5)));
        }
        return pids;
    }

    CapturingLogger log;
};

}  // namespace kova::test
