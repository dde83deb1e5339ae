/*
 * Checks what a global hotkey does while the page is alive and when it is not. routeGlobalHotkey
 * either emits a script for the page or acts natively through the targets: toggling the window, or
 * sending a mute request and latching the kill in the HotkeyManager. The fixture's targets record
 * scripts, toggles and requests, and the manager holds the microphone cable that must be set
 * before routing.
 */
#include "app/shell/hotkeys/native_hotkeys.h"

#include <gtest/gtest.h>

#include "app/shell/tests/log_capture.h"

#include <string>
#include <vector>

#include "app/shell/hotkeys/hotkey_manager.h"
#include "app/shell/tests/message_thread.h"
#include "tests/support/sim_world.h"
#include "tests/support/x_display.h"

namespace {

using kova::test::LogCapture;

// One key event and everything it may cause; an empty string or a zero means that this effect must
// be absent.
struct HotkeyRow {
    bool uiAlive;
    const char* id;
    bool down;
    int micCable;
    const char* script;    // emitted, or ""
    int toggles;
    const char* request;   // sent, or ""
    const char* logLine;   // or ""
};

class NativeHotkeys : public kova::test::SimWorldTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(display.ok());
        manager = std::make_unique<HotkeyManager>();
        targets.emit = [this](const juce::String& s) { scripts.push_back(s.toStdString()); };
        targets.toggleWindow = [this] { ++toggles; };
        targets.send = [this](const juce::String& r) { requests.push_back(r.toStdString()); };
        // A borrowed pointer: the fixture owns the manager and must outlive any use of the
        // targets.
        targets.hotkeys = manager.get();
    }
    kova::test::XDisplay& display = kova::test::XDisplay::shared();
    kova::test::MessageThread messageThread;
    std::unique_ptr<HotkeyManager> manager;
    kova::shell::NativeHotkeyTargets targets;
    std::vector<std::string> scripts, requests;
    int toggles = 0;
};

constexpr const char* kMute3 = R"({"cmd":"setMute","cable":3,"mute":true})";
constexpr const char* kClosed3 = "[KOVA] UI not alive; closed mic natively on cable 3";
constexpr const char* kIgnored = "[KOVA] native mic kill requested with no mic cable pushed; ignored";

TEST_F(NativeHotkeys, EffectOfEachBindingAliveAndDead) {
    // With the page alive, both edges are forwarded and nothing is done natively. With it dead,
    // each action has one edge: toggle and mute act on the press, push-to-talk on the release,
    // since letting go is what closes the microphone. Cable -1 means that none is known, so the
    // request is only logged as ignored.
    const std::vector<HotkeyRow> rows = {
        {true, "toggle-kova", true, 3, R"(window.__kova_emit__?.("globalHotkey",{"id":"toggle-kova","down":true});)", 0, "", ""},
        {true, "mute-mic", true, 3, R"(window.__kova_emit__?.("globalHotkey",{"id":"mute-mic","down":true});)", 0, "", ""},
        {true, "push-to-talk", false, 3, R"(window.__kova_emit__?.("globalHotkey",{"id":"push-to-talk","down":false});)", 0, "", ""},
        {false, "toggle-kova", true, 3, "", 1, "", ""},
        {false, "toggle-kova", false, 3, "", 0, "", ""},
        {false, "mute-mic", true, 3, "", 0, kMute3, kClosed3},
        {false, "mute-mic", false, 3, "", 0, "", ""},
        {false, "push-to-talk", false, 3, "", 0, kMute3, kClosed3},
        {false, "push-to-talk", true, 3, "", 0, "", ""},
        {false, "mute-mic", true, -1, "", 0, "", kIgnored},
        {false, "push-to-talk", false, -1, "", 0, "", kIgnored},
        {false, "open-mixer", true, 3, "", 0, "", ""},
    };
    for (const HotkeyRow& row : rows) {
        SCOPED_TRACE(std::string(row.id) + (row.down ? " down" : " up") + (row.uiAlive ? " alive" : " dead") +
                     " mic " + std::to_string(row.micCable));
        scripts.clear();
        requests.clear();
        toggles = 0;
        manager->setMicCable(row.micCable);
        // The latch would otherwise carry over from the row before, as all rows share one manager.
        manager->setMicKill(false, -1);
        // Created after the resets and gone at the end of the row, so it holds just the lines
        // written by the routing.
        LogCapture log;
        kova::shell::routeGlobalHotkey(row.uiAlive, row.id, row.down, targets);
        EXPECT_EQ(scripts, *row.script ? std::vector<std::string>{row.script} : std::vector<std::string>{});
        EXPECT_EQ(toggles, row.toggles);
        EXPECT_EQ(requests, *row.request ? std::vector<std::string>{row.request} : std::vector<std::string>{});
        EXPECT_EQ(log.lines, *row.logLine ? std::vector<std::string>{row.logLine} : std::vector<std::string>{});
        // A sent request and the latch go together: rows without a request must leave the latch
        // open and its cable at -1.
        const bool killed = *row.request != 0;
        EXPECT_EQ(manager->isMicKillLatched(), killed);
        EXPECT_EQ(manager->getMicKillCable(), killed ? row.micCable : -1);
    }
}

TEST_F(NativeHotkeys, WithoutTheMainWindowOrAnEngineTheFallbackDoesNothing) {
    targets.toggleWindow = nullptr;
    targets.send = nullptr;
    // With a cable set, the missing send target is the one reason left for not latching: a kill
    // that could not be sent must not be recorded as done.
    manager->setMicCable(2);
    kova::shell::routeGlobalHotkey(false, "toggle-kova", true, targets);
    kova::shell::routeGlobalHotkey(false, "mute-mic", true, targets);
    EXPECT_FALSE(manager->isMicKillLatched());
    EXPECT_TRUE(scripts.empty());
}

TEST(EditorHostVisible, ExactRequests) {
    EXPECT_EQ(kova::shell::editorHostVisibleRequest(true).toStdString(), R"({"cmd":"setEditorHost","visible":true})");
    EXPECT_EQ(kova::shell::editorHostVisibleRequest(false).toStdString(), R"({"cmd":"setEditorHost","visible":false})");
}

}  // namespace
