/*
 * Turns text such as "Ctrl+Shift+K" into modifier bits and a Windows virtual-key code. The parser
 * splits at plus signs, gathers the modifiers and looks up any other piece in the key-name
 * function. Failure is reported only as key code 0, for an unknown name or a text without a key;
 * modifiers already read are kept.
 */
#include "app/shell/hotkeys/hotkey_combination.h"

#include "kova/platform/windows/hotkeys.h"

namespace p = kova::platform;

juce::uint32 keyNameToVirtualKey(const juce::String& name) {
    const auto key = name.trim().toUpperCase();
    if (key.length() == 1) {
        const auto c = key[0];
        // Virtual-key codes of letters and digits equal their upper-case ASCII codes.
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<juce::uint32>(c);
        return 0;
    }
    static const std::pair<const char*, int> named[] = {
        {"SPACE", p::VK_SPACE}, {"ENTER", p::VK_RETURN}, {"RETURN", p::VK_RETURN}, {"TAB", p::VK_TAB},
        {"ESC", p::VK_ESCAPE},  {"ESCAPE", p::VK_ESCAPE}, {"UP", p::VK_UP},        {"DOWN", p::VK_DOWN},
        {"LEFT", p::VK_LEFT},   {"RIGHT", p::VK_RIGHT},   {"INSERT", p::VK_INSERT}, {"DELETE", p::VK_DELETE},
        {"DEL", p::VK_DELETE},  {"HOME", p::VK_HOME},     {"END", p::VK_END}};
    for (const auto& [text, vk] : named) {
        if (key == text) return static_cast<juce::uint32>(vk);
    }
    if (key.startsWithChar('F') && key.length() <= 3 && key.substring(1).containsOnly("0123456789")) {
        const int number = key.substring(1).getIntValue();
        // F1 is 112 and F24 is 135. "F0" and "F25" fall through to 0, while "F05" reads as F5.
        if (number >= 1 && number <= 24) return static_cast<juce::uint32>(111 + number);
    }
    return 0;
}

HotkeyCombination parseHotkeyCombination(const juce::String& text) {
    HotkeyCombination combination;
    juce::StringArray pieces;
    pieces.addTokens(text, "+", "");
    bool sawKey = false;
    for (const auto& raw : pieces) {
        const auto piece = raw.trim();
        // Stray separators are ignored: "Ctrl++K" equals "Ctrl+K".
        if (piece.isEmpty()) continue;
        const auto lower = piece.toLowerCase();
        if (lower == "ctrl" || lower == "control") {
            combination.modifiers |= p::MOD_CONTROL;
        } else if (lower == "alt") {
            combination.modifiers |= p::MOD_ALT;
        } else if (lower == "shift") {
            combination.modifiers |= p::MOD_SHIFT;
        } else if (lower == "win" || lower == "meta" || lower == "super" || lower == "cmd") {
            combination.modifiers |= p::MOD_WIN;
        } else {
            // The last key piece wins: "A+B" gives B, and "A+foo" gives 0.
            combination.virtualKey = keyNameToVirtualKey(piece);
            sawKey = true;
        }
    }
    if (!sawKey) combination.virtualKey = 0;
    return combination;
}
