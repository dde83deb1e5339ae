// A test of the installed KOVA program with a page it can be asked about: the world, the
// program with the page folder, the page's test control, and KOVA (started by the test).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "installed_program.h"
#include "managed_desktop.h"
#include "sim/desktop/web_view_control.h"

namespace kova::test {

class ProgramPageTest : public ::testing::Test {
protected:
    explicit ProgramPageTest(const std::string& pageFolder) : program(world, pageFolder) {}
    void SetUp() override { ASSERT_TRUE(ensureManagedDesktop(false)) << "no display with a window manager"; }
    void TearDown() override {
        if (kova) kova->kill(SIGKILL);
        program.stopEngines();
    }
    // Starts KOVA as the user does, with the page's test control.
    void startKova() {
        auto options = program.options();
        options.env["KOVA_WEBVIEW_TEST_CONTROL"] = control;
        kova = std::make_unique<Child>(world, program.path(), std::vector<std::string>{}, options);
    }
    // Starts KOVA and waits until the window manager shows its window and its page has loaded;
    // that window, or 0 when it did not show.
    unsigned long startKovaAndWaitForPage() {
        startKova();
        unsigned long shown = 0;
        EXPECT_TRUE(waitUntil([&] {
            for (const unsigned long w : windowsNamed("KOVA", kova->pid()))
                if (shownByWindowManager(w)) shown = w;
            return shown != 0;
        })) << kova->output();
        if (shown != 0) {
            // The web view's first document, about:blank, is complete too: on a loaded machine the
            // gate's timeout may show the window before the host has even asked for the page.
            EXPECT_TRUE(waitUntil([&] {
                return page("location.protocol === 'juce:' && document.readyState") == "\"complete\"";
            })) << kova->output();
        }
        return shown;
    }
    // The page's value of `expression`, as JSON text ("" while the page cannot answer).
    std::string page(const std::string& expression) {
        const std::string request = "{\"cmd\":\"evaluate\",\"script\":" +
                                    juce::JSON::toString(juce::String("JSON.stringify(" + expression + ")")).toStdString() + "}";
        juce::var answer;
        if (juce::JSON::parse(juce::String(kova::sim::webViewControl(control, request, 5000)), answer).failed()) return {};
        return answer.getProperty("result", {}).toString().toStdString();
    }

    SimWorld world;
    InstalledProgram program;
    std::unique_ptr<Child> kova;
    // In the world's own folder: a name picked in the shared temporary folder can race.
    std::string control = world.root() + "/web-view-control";
};

}  // namespace kova::test
