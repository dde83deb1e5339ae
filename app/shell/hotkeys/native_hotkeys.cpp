/*
 * Routes a global hotkey to the page as a script while the page is alive, and otherwise to a few
 * native actions. The native side can toggle the window or mute the microphone, but it never
 * unmutes.
 */
#include "app/shell/hotkeys/native_hotkeys.h"

#include "app/shell/hotkeys/hotkey_manager.h"
#include "app/shell/web_view/page_events.h"

namespace kova::shell {

void routeGlobalHotkey(bool uiAlive, const juce::String& id, bool down, const NativeHotkeyTargets& targets) {
    if (uiAlive) {
        if (targets.emit)
            targets.emit(globalHotkeyScript(id, down));
        return;
    }
    if (id == "toggle-kova") {
        if (down && targets.toggleWindow)
            targets.toggleWindow();
    } else if (id == "mute-mic") {
        if (down)
            nativeMicKill(targets);
    } else if (id == "push-to-talk") {
        // Only the release acts: a press opens nothing without the page, while letting go still
        // closes the microphone.
        if (!down)
            nativeMicKill(targets);
    }
}

void nativeMicKill(const NativeHotkeyTargets& targets) {
    if (!targets.send || targets.hotkeys == nullptr)
        return;
    const int cable = targets.hotkeys->getMicCable();
    // The manager starts with cable -1, so a negative number means none was set; cable 0 is valid
    // and gets muted.
    if (cable < 0) {
        juce::Logger::writeToLog("[KOVA] native mic kill requested with no mic cable pushed; ignored");
        return;
    }
    targets.send("{\"cmd\":\"setMute\",\"cable\":" + juce::String(cable) + ",\"mute\":true}");
    targets.hotkeys->setMicKill(true, cable);
    juce::Logger::writeToLog("[KOVA] UI not alive; closed mic natively on cable " + juce::String(cable));
}

juce::String editorHostVisibleRequest(bool visible) {
    return visible ? R"({"cmd":"setEditorHost","visible":true})" : R"({"cmd":"setEditorHost","visible":false})";
}

}  // namespace kova::shell
