// What the page's hotkey natives ask of the global hotkeys: the bindings, the ids that failed
// and the native mic-kill latch. The shell's hotkey manager answers it, so the natives sit
// below the shell that owns the hotkeys.
#pragma once

#include <juce_core/juce_core.h>

#include <vector>

struct HotkeyBinding {
    juce::String id;
    juce::String combo;
    bool pushToTalk = false;
    bool enabled = true;
};

class HotkeyControls {
public:
    virtual ~HotkeyControls() = default;

    // Replaces every binding; answers the ids that failed (kept as the last failed list).
    virtual juce::StringArray setHotkeys(const std::vector<HotkeyBinding>& bindings) = 0;
    virtual const juce::StringArray& getLastFailed() const = 0;
    virtual void setMicCable(int cable) = 0;
    virtual bool isMicKillLatched() const = 0;
    virtual int getMicKillCable() const = 0;
    virtual void setMicKill(bool latched, int cable) = 0;

protected:
    HotkeyControls() = default;
    HotkeyControls(const HotkeyControls&) = default;
    HotkeyControls& operator=(const HotkeyControls&) = default;
};
