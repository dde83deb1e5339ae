// Global hotkeys as the web view host routes them: to the page while it is alive, otherwise
// handled natively so that the window can still be shown and the microphone fails closed.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

class HotkeyManager;

namespace kova::shell {

struct NativeHotkeyTargets {
    std::function<void(const juce::String& script)> emit;
    // Empty when the main window is not the application's window.
    std::function<void()> toggleWindow;
    // Sends a request whose reply is not read; empty without an engine client.
    std::function<void(const juce::String& request)> send;
    HotkeyManager* hotkeys = nullptr;
};

void routeGlobalHotkey(bool uiAlive, const juce::String& id, bool down, const NativeHotkeyTargets& targets);
void nativeMicKill(const NativeHotkeyTargets& targets);
juce::String editorHostVisibleRequest(bool visible);

}  // namespace kova::shell
