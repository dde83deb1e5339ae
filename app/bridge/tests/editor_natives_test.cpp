// The editor natives read the main window each call: its X window in both requests of an
// editor opening, and its visibility.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/bridge/bridge.h"
#include "app/bridge/natives/chain_natives.h"
#include "app/bridge/natives/instrument_natives.h"
#include "tests/support/x_display.h"

namespace {

// Keeps whether a reply callback came along, since the callback itself is never run or stored
// here.
struct Sent {
    std::string request;
    bool hasReply;
};

class EditorNatives : public ::testing::Test {
protected:
    // The returned sender holds a pointer to the fixture and appends to `sent` in call order. It
    // never answers, so a native that held back its second request until a reply came would leave
    // that request out of `sent`.
    native_forms::RequestSender recorder() {
        return [this](juce::String request, EngineClient::ReplyCallback onReply) {
            sent.push_back({request.toStdString(), static_cast<bool>(onReply)});
        };
    }

    // The native's own result is dropped; the tests judge a call only by what reached `sent`.
    void call(const kova::ui::NativeFunction& native, juce::Array<juce::var> args) {
        native(args, [](juce::var) {});
    }

    kova::test::XDisplay& display = kova::test::XDisplay::shared();
    juce::ScopedJuceInitialiser_GUI juce_;
    std::vector<Sent> sent;
};

TEST_F(EditorNatives, AHiddenWindowWithoutAPeerIsHandleZeroAndNotVisibleForTheNativeToo) {
    juce::DocumentWindow window("KOVA", juce::Colours::black, juce::DocumentWindow::allButtons, false);
    call(makeChainNative("setEditorHost", recorder(), hostFieldsOf(&window)), {});
    // One call adds two entries to `sent`: the host request at index 1, then the opening itself at
    // index 2.
    call(makeInstrumentNative("openInstrumentEditor", recorder(), hostFieldsOf(&window)), {3});
    window.setVisible(true);
    call(makeChainNative("setEditorHost", recorder(), hostFieldsOf(&window)), {});
    const std::vector<std::string> expected = {
        R"({"cmd":"setEditorHost","hwnd":"0","visible":false})",
        R"({"cmd":"setEditorHost","hwnd":"0","visible":false})",
        R"({"cmd":"openInstrumentEditor","cable":3,"hwnd":"0","visible":false})",
        R"({"cmd":"setEditorHost","hwnd":"0","visible":true})",
    };
    // Has to stop the test on a mismatch, because the loop and the checks below index `sent`
    // directly.
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].request, expected[i]);
    // Only the editor opening's first request goes without a reply callback.
    EXPECT_TRUE(sent[0].hasReply);
    EXPECT_FALSE(sent[1].hasReply);
    EXPECT_TRUE(sent[2].hasReply);
}

TEST_F(EditorNatives, BothRequestsOfAnOpeningCarryTheWindowsXWindow) {
    ASSERT_TRUE(display.ok());
    juce::DocumentWindow window("KOVA editor natives", juce::Colours::black, juce::DocumentWindow::allButtons, true);
    window.setSize(200, 100);
    window.setVisible(true);
    ASSERT_NE(window.getPeer(), nullptr);
    const std::string fields = editorHostFields(&window).toStdString();
    // The fragment starts with the handle, so a match at position 0 means handle zero. The closing
    // quote in the pattern keeps a handle that merely begins with 0 from matching.
    ASSERT_NE(fields.find("\"hwnd\":\"0\""), 0u);
    juce::Array<juce::var> args;
    args.add(1);
    args.add(2);
    args.add("my-eq");
    call(makeChainNative("openPluginEditor", recorder(), hostFieldsOf(&window)), args);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].request, "{\"cmd\":\"setEditorHost\"," + fields + "}");
    EXPECT_EQ(sent[1].request, "{\"cmd\":\"openPluginEditor\",\"cable\":1,\"slotId\":2,\"instanceId\":\"my-eq\"," + fields + "}");
    EXPECT_TRUE(fields.ends_with("\"visible\":true")) << fields;
    // Properties of a theme object follow the host fields in the same request. `fields` was read
    // once above, so the window must stay unchanged until this last comparison.
    juce::DynamicObject::Ptr theme = new juce::DynamicObject();
    theme->setProperty("accent", "#00ff00");
    call(makeChainNative("setEditorHost", recorder(), hostFieldsOf(&window)), {juce::var(theme.get())});
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].request, "{\"cmd\":\"setEditorHost\"," + fields + ",\"accent\":\"#00ff00\"}");
}

}  // namespace
