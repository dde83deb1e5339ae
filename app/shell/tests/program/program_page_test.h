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

    // The centre of a page element in root coordinates; false while the page cannot answer.
    bool centreOf(unsigned long window, const std::string& id, int& x, int& y) {
        const std::string rect = page("(r => [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)])(document.getElementById('" +
                                      id + "').getBoundingClientRect())");
        juce::var parsed;
        // The page's text is a JSON string holding the array.
        if (juce::JSON::parse(juce::String(rect), parsed).failed()) return false;
        if (parsed.isString() && juce::JSON::parse(parsed.toString(), parsed).failed()) return false;
        if (!parsed.isArray() || parsed.size() != 2) return false;
        const auto origin = rootPositionOf(window);
        x = origin.x + static_cast<int>(parsed[0]);
        y = origin.y + static_cast<int>(parsed[1]);
        return true;
    }
    // Puts the pointer at (x, y) and waits until a press there would reach the window: the
    // reveal, or the map after a restore, may still be under way on a loaded machine.
    void pointAt(unsigned long window, int x, int y) {
        const auto move = startCommand("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
        ASSERT_TRUE(finishedWithin(move, 10000));
        ASSERT_TRUE(waitUntil([&] { return pointerPosition() == juce::Point<int>(x, y) && pointerIsOver(window); }, 10000))
            << "the window is not under the pointer";
    }
    // The pointer on the element's centre, moved by (dx, dy), then xdotool's `action` there.
    void pointer(unsigned long window, const std::string& id, const std::string& action, int dx = 0, int dy = 0) {
        int x = 0, y = 0;
        ASSERT_TRUE(centreOf(window, id, x, y)) << id;
        pointAt(window, x + dx, y + dy);
        const auto shell = startCommand("xdotool sleep 0.2 " + action);
        ASSERT_TRUE(finishedWithin(shell, 10000));
    }

    SimWorld world;
    InstalledProgram program;
    std::unique_ptr<Child> kova;
    // In the world's own folder: a name picked in the shared temporary folder can race.
    std::string control = world.root() + "/web-view-control";
};

}  // namespace kova::test
