// The page's system-wide shortcuts: hotkeys registered on a message-only window, and one
// push-to-talk key watched for press and release through the low-level keyboard hook. Every
// press, and each push-to-talk change, is reported through onHotkey on the message thread.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <utility>
#include <vector>

#include "app/bridge/natives/hotkey_controls.h"
#include "kova/platform/windows/hotkeys.h"

class HotkeyManager final : public HotkeyControls {
public:
    static constexpr const char* pushToTalkId = "push-to-talk";

    HotkeyManager();
    ~HotkeyManager() override;
    HotkeyManager(const HotkeyManager&) = delete;
    HotkeyManager& operator=(const HotkeyManager&) = delete;

    // Replaces every binding; answers the ids that failed (kept as the last failed list).
    juce::StringArray setHotkeys(const std::vector<HotkeyBinding>& bindings) override;
    void unregisterAll();

    const juce::StringArray& getLastFailed() const override { return lastFailed; }
    // The registered hotkeys as (hotkey number, binding id), in registration order.
    const std::vector<std::pair<juce::uint32, juce::String>>& getRegistered() const { return registered; }
    bool hasMessageWindow() const { return messageWindow != nullptr; }

    int getMicCable() const { return micCable; }
    void setMicCable(int cable) override { micCable = cable; }
    bool isMicKillLatched() const override { return micKillLatched; }
    int getMicKillCable() const override { return micKillCable; }
    void setMicKill(bool latched, int cable) override {
        micKillLatched = latched;
        micKillCable = cable;
    }

    std::function<void(const juce::String& id, bool down)> onHotkey;

private:
    static kova::platform::LRESULT messageProcedure(kova::platform::HWND window, kova::platform::UINT message,
                                                    kova::platform::WPARAM wParam, kova::platform::LPARAM lParam);
    static kova::platform::LRESULT keyboardHookProcedure(int code, kova::platform::WPARAM wParam,
                                                         kova::platform::LPARAM lParam);
    void onHookKey(juce::uint32 virtualKey, bool press);

    kova::platform::HWND messageWindow = nullptr;
    kova::platform::HHOOK keyboardHook = nullptr;
    juce::uint32 pushToTalkKey = 0;
    juce::uint32 pushToTalkModifiers = 0;
    bool pushToTalkDown = false;
    int micCable = -1;
    bool micKillLatched = false;
    int micKillCable = -1;
    std::vector<std::pair<juce::uint32, juce::String>> registered;
    juce::StringArray lastFailed;
};
