// KOVA.exe installed in a stand-in world with the test page as its `ui` folder, started as
// the user starts it, on the managed desktop.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "managed_desktop.h"
#include "tests/support/build_paths.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"

namespace kova::test {

// One installation in one world, from which several processes can be started to run side by side.
// It keeps a reference to the world, which must outlive it.
class InstalledProgram {
public:
    explicit InstalledProgram(SimWorld& world) : world_(world) {
        program_ = installPath(world, "KOVA.exe");
        std::filesystem::create_directories(std::filesystem::path(program_).parent_path());
        // copy_file fails with an exception when the target exists, so a world takes a single
        // installation.
        std::filesystem::copy_file(buildTreeDir() + "/bin/app/KOVA.exe", program_);
        std::filesystem::copy(sourceTreeDir() + "/sim/ui_testpage", installPath(world, "ui"),
                              std::filesystem::copy_options::recursive);
    }

    ChildOptions options() const {
        ChildOptions o;
        // Must be set in the test's own environment; KOVA's main returns 1 when it finds no
        // display.
        o.env["DISPLAY"] = std::getenv("DISPLAY");
        o.timeoutMs = 120000;
        return o;
    }
    std::unique_ptr<Child> start(const std::vector<std::string>& args = {}) const {
        return std::make_unique<Child>(world_, program_, args, options());
    }
    ChildResult runToEnd(const std::vector<std::string>& args = {}) const {
        auto o = options();
        // A run expected to end by itself gets 30 s instead of the 120 s of a started copy.
        o.timeoutMs = 30000;
        return runChild(world_, program_, args, o);
    }

    std::string appLog() const { return readFile(world_.hostPath(std::string(SimWorld::kLocalAppData) + "\\KOVA\\app.log")); }
    std::string notices() const { return readFile(world_.root() + "/log/notices.log"); }
    void setEdition(const std::string& word) const {
        std::filesystem::create_directories(world_.root() + "/policy");
        // An empty word removes the policy file, which is no error when there is none.
        if (word.empty()) std::filesystem::remove(world_.root() + "/policy/store-runtime");
        else writeFile(world_.root() + "/policy/store-runtime", word + "\n");
    }

private:
    SimWorld& world_;
    std::string program_;
};

inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // The search resumes one character further on, so overlapping matches count: "aa" occurs twice
    // in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Polls `condition` every 20 ms without a message loop of its own.
template <typename Condition>
bool waitUntil(Condition condition, int timeoutMs = 60000) {
    // Only the sleeps are counted, so a slow condition stretches the wait; the default allows 3000
    // checks.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (condition()) return true;
        ::usleep(20000);
    }
    // One last check catches a condition that came true during the final sleep, and is the only
    // one when the timeout is 0.
    return condition();
}

}  // namespace kova::test
