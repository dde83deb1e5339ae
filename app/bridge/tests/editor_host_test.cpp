/*
 * Checks the JSON fragment that names a window for the engine, its handle and visibility, and the
 * whole request built around it. A missing window, or one without a peer, gives handle 0, while
 * visibility follows the window itself. With a peer on the shared display, the handle must be a
 * decimal number that xdotool can look up.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/bridge/bridge.h"
#include "tests/support/x_display.h"

namespace {

TEST(EditorHost, WithoutAWindow) {
    EXPECT_EQ(editorHostFields(nullptr).toStdString(), R"("hwnd":"0","visible":false)");
    EXPECT_EQ(editorHostRequest(nullptr).toStdString(), R"({"cmd":"setEditorHost","hwnd":"0","visible":false})");
}

class EditorHostOnDisplay : public ::testing::Test {
protected:
    // Members are built in this order, so the display is obtained before JUCE's GUI starts.
    kova::test::XDisplay& display = kova::test::XDisplay::shared();
    juce::ScopedJuceInitialiser_GUI juce_;
};

TEST_F(EditorHostOnDisplay, AWindowWithoutAPeerHasHandleZero) {
    juce::DocumentWindow window("KOVA", juce::Colours::black, juce::DocumentWindow::allButtons, false);
    EXPECT_EQ(editorHostFields(&window).toStdString(), R"("hwnd":"0","visible":false)");
    window.setVisible(true);
    EXPECT_EQ(editorHostFields(&window).toStdString(), R"("hwnd":"0","visible":true)");
}

TEST_F(EditorHostOnDisplay, AWindowOnTheDisplayGivesItsXWindowInDecimal) {
    ASSERT_TRUE(display.ok());
    juce::DocumentWindow window("KOVA editor host", juce::Colours::black, juce::DocumentWindow::allButtons, true);
    window.setSize(200, 100);
    window.setVisible(true);
    ASSERT_NE(window.getPeer(), nullptr);
    const auto fields = editorHostFields(&window).toStdString();
    const std::string prefix = "\"hwnd\":\"";
    ASSERT_EQ(fields.rfind(prefix, 0), 0u) << fields;
    // Takes the text between the prefix and the next quote: in "hwnd":"4194307", the prefix is 8
    // characters and the closing quote is at 15, so 7 digits remain.
    const std::string id = fields.substr(prefix.size(), fields.find('"', prefix.size()) - prefix.size());
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    EXPECT_NE(id, "0");
    EXPECT_TRUE(fields.ends_with("\",\"visible\":true")) << fields;
    // The number names a window of the display, as another client sees it.
    EXPECT_TRUE(display.xdotool({"getwindowname", id})) << id;
}

}  // namespace
