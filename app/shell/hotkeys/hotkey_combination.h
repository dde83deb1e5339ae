// The page's key combination texts: "Ctrl+Shift+K", "F5", " alt + space ".
#pragma once

#include <juce_core/juce_core.h>

struct HotkeyCombination {
    juce::uint32 modifiers = 0;   // MOD_ALT 1, MOD_CONTROL 2, MOD_SHIFT 4, MOD_WIN 8
    juce::uint32 virtualKey = 0;  // 0: no known key, the combination is invalid
    bool isValid() const { return virtualKey != 0; }
};

// The virtual-key code of one key name (trimmed, any case); 0 when unknown.
juce::uint32 keyNameToVirtualKey(const juce::String& name);

// Pieces split at '+', trimmed, empty ones skipped; modifiers in any case; the last key counts.
HotkeyCombination parseHotkeyCombination(const juce::String& text);
