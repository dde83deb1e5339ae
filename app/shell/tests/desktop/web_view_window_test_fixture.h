// The document-window test program holding KovaWebView, started in a stand-in world with
// the test page as its `ui` folder, and what the flows read of it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"
#include "web_view_test_support.h"

namespace kova::test {

using kova::web::testing::controlEvaluate;
using kova::web::testing::controlRequest;
using kova::web::testing::pumpUntil;

// Text up to uiAlive=1 only: the logged line goes on with " flags=", so this matches whatever the
// flags are, and a load that leaves the UI dead does not count.
inline constexpr const char* kLoaded = "[window] finished juce://juce.backend/ uiAlive=1";

class WebViewWindowTest : public ::testing::Test {
protected:
    // Only installs; the program runs from start(). A test can therefore still write into `ui`,
    // such as a scenario.json, before the page is loaded.
    void SetUp() override {
        kova::web::testing::ensureDesktop();
        program = kova::test::installPath(world, "KOVA");
        std::filesystem::create_directories(std::filesystem::path(program).parent_path());
        std::filesystem::copy_file(kova::test::buildTreeDir() + "/bin/tests/kova_web_view_window", program);
        ui = kova::test::installPath(world, "ui");
        std::filesystem::copy(kova::test::sourceTreeDir() + "/sim/ui_testpage", ui, std::filesystem::copy_options::recursive);
    }

    void start(std::map<std::string, std::string> env = {}) {
        kova::test::ChildOptions options;
        // The program quits when its standard input closes, so the pipe stays open until finish().
        options.closeStdin = false;
        options.env = std::move(env);
        options.env["DISPLAY"] = std::getenv("DISPLAY");
        options.env["KOVA_WEBVIEW_TEST_CONTROL"] = kova::web::testing::controlSocketPath();
        window = std::make_unique<kova::test::Child>(world, program, std::vector<std::string>{}, options);
        ASSERT_TRUE(waitFor(kLoaded)) << window->output();
    }

    // Searches the whole output since the start, so a line printed earlier satisfies it at once.
    // To wait for a repeat, poll count() instead, as for a second kLoaded after a reload.
    bool waitFor(const std::string& text, int timeoutMs = 60000) {
        return pumpUntil([&] { return window->output().find(text) != std::string::npos; }, timeoutMs);
    }
    std::size_t count(const std::string& text) {
        const std::string& out = window->output();
        std::size_t n = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    }
    // The window program's child processes named `name`.
    std::vector<int> childrenNamed(const std::string& name) {
        std::vector<int> found;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            // A stat line reads "pid (name) state parent ...". The name may itself hold
            // parentheses, so it ends at the last one; `close + 2` skips ") " to reach the state.
            const auto open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            std::string state;
            int parent = 0;
            rest >> state >> parent;
            // The kernel keeps 15 characters of a process name: "kova-webview-host" appears as
            // "kova-webview-ho". The comparison is by prefix, so longer names with the same
            // beginning match too. Grandchildren are left out.
            if (parent == window->pid() && line.substr(open + 1, close - open - 1).rfind(name.substr(0, 15), 0) == 0)
                found.push_back(std::stoi(line.substr(0, open)));
        }
        return found;
    }
    void screenshot(const std::string& name) {
        kova::sim::writePng(kova::sim::grabScreen(), world.root() + "/" + name);
        std::filesystem::copy_file(world.root() + "/" + name, std::filesystem::temp_directory_path() / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // End of input makes the program leave its event loop, destroy the view and deliver leftover
    // messages before it exits.
    void finish() {
        window->closeStdin();
        const auto ended = window->wait(30000);
        EXPECT_TRUE(ended.exited) << ended.out;
    }

    kova::test::SimWorld world;
    std::string program, ui;
    // Null until start(), which must come before the helpers that read its output. Declared after
    // `world`, so the child is destroyed before the world it runs in.
    std::unique_ptr<kova::test::Child> window;
};

}  // namespace kova::test
