// A test program of the shell (the web view's document window or the main window) installed
// in a stand-in world with the test page as its `ui` folder, under the flows' desktop.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "tests/support/build_paths.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"
#include "web_view_test_support.h"

namespace kova::test {

class WindowProgramFlow : public ::testing::Test {
protected:
    void install(const std::string& programName) {
        kova::web::testing::ensureDesktop();
        program = installPath(world, "KOVA");
        std::filesystem::create_directories(std::filesystem::path(program).parent_path());
        std::filesystem::copy_file(buildTreeDir() + "/bin/tests/" + programName, program);
        ui = installPath(world, "ui");
        std::filesystem::copy(sourceTreeDir() + "/sim/ui_testpage", ui, std::filesystem::copy_options::recursive);
    }

    void launch(const std::string& scenario, std::map<std::string, std::string> env = {}) {
        if (!scenario.empty())
            std::ofstream(ui + "/scenario.json") << "{\"run\":\"" << scenario << "\"}";
        ChildOptions options;
        options.closeStdin = false;
        options.env = std::move(env);
        options.env["DISPLAY"] = std::getenv("DISPLAY");
        options.env["KOVA_WEBVIEW_TEST_CONTROL"] = kova::web::testing::controlSocketPath();
        window = std::make_unique<Child>(world, program, std::vector<std::string>{}, options);
    }

    bool waitFor(const std::string& text, int timeoutMs = 60000) {
        return kova::web::testing::pumpUntil([&] { return window->output().find(text) != std::string::npos; },
                                             timeoutMs);
    }
    std::size_t count(const std::string& text) {
        const std::string& out = window->output();
        std::size_t n = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    }
    // Evaluates `expression` in the page and answers its JSON text.
    std::string json(const std::string& expression) {
        return kova::web::testing::controlEvaluate("JSON.stringify(" + expression + ")").toString().toStdString();
    }

    SimWorld world;
    std::string program, ui;
    std::unique_ptr<Child> window;
};

}  // namespace kova::test
