/*
 * With a real window on an X display, both choosers are run and cancelled, and the dialog log is
 * then searched for the window's handle as their owner.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/bridge/bridge.h"
#include "app/bridge/natives/help_natives.h"
#include "kova/json/json_format.h"
#include "tests/support/message_queue.h"
#include "tests/support/sim_world.h"
#include "tests/support/x_display.h"

namespace {

class ChoosersOnDisplay : public kova::test::SimWorldTest {
protected:
    // Members are built in this order, so the display is there before JUCE starts its GUI.
    kova::test::XDisplay& display = kova::test::XDisplay::shared();
    juce::ScopedJuceInitialiser_GUI juce_;
    kova::test::MessageQueue messages;
};

TEST_F(ChoosersOnDisplay, TheMainWindowOwnsBothChoosers) {
    ASSERT_TRUE(display.ok());
    juce::DocumentWindow window("KOVA", juce::Colours::black, juce::DocumentWindow::allButtons, true);
    window.setSize(200, 100);
    window.setVisible(true);
    ASSERT_NE(window.getPeer(), nullptr);
    const std::string fields = editorHostFields(&window).toStdString();
    // The handle is cut from the JSON fields: it starts after eight characters and ends at the
    // next quote. A first key of another length would break this.
    const std::string owner = fields.substr(8, fields.find('"', 8) - 8);
    for (const char* name : {"saveFile", "pickInstalledApp"}) {
        juce::Array<juce::var> arguments;
        arguments.add("settings.json");
        arguments.add("{}");
        std::optional<std::string> answer;
        helpNativeOf(name, &window, messages.poster())(arguments, [&answer](juce::var v) {
            answer = kova::json::toString(v).toStdString();
        });
        messages.runUntil([&answer] { return answer.has_value(); }, 10000);
        EXPECT_EQ(answer.value_or(""), R"({"ok":false,"error":"cancelled"})") << name;
    }
    const std::string log = kova::test::readFile(world.root() + "/log/dialogs.log");
    // The tab after the owner makes the whole field match, not just its beginning.
    EXPECT_NE(log.find("save\tSave settings\t*.json\tC:\\Users\\user\\Documents\tsettings.json\t" + owner + "\t"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("open\tLocate application executable\t*.exe\t\t\t" + owner + "\t"), std::string::npos) << log;
}

}  // namespace
