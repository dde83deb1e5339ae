// Any combination text: parsed without fault into known modifiers and a key of the table, and
// the combination written back as names parses to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell/hotkeys/hotkey_combination.h"
#include "platform/web_view/common/utf8_form.h"

namespace {

juce::String keyName(juce::uint32 vk) {
    if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')) return juce::String::charToString(static_cast<juce::juce_wchar>(vk));
    if (vk >= 112 && vk <= 135) return "F" + juce::String(vk - 111);
    switch (vk) {
        case 32: return "Space";
        case 13: return "Enter";
        case 9: return "Tab";
        case 27: return "Esc";
        case 38: return "Up";
        case 40: return "Down";
        case 37: return "Left";
        case 39: return "Right";
        case 45: return "Insert";
        case 46: return "Delete";
        case 36: return "Home";
        case 35: return "End";
        default: return {};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Texts reach the grammar from JUCE's JSON parser, always valid UTF-8.
    const auto* bytes = reinterpret_cast<const char*>(data);
    if (!kova::web::isWellFormedUtf8(std::string_view(bytes, size))) return 0;
    const juce::String text = juce::String::fromUTF8(bytes, static_cast<int>(size));
    const HotkeyCombination parsed = parseHotkeyCombination(text);
    if ((parsed.modifiers & ~0xFu) != 0) std::abort();
    if (!parsed.isValid()) return 0;
    const juce::String name = keyName(parsed.virtualKey);
    if (name.isEmpty() || keyNameToVirtualKey(name) != parsed.virtualKey) std::abort();
    juce::String again;
    if (parsed.modifiers & 2) again << "ctrl+";
    if (parsed.modifiers & 1) again << "alt+";
    if (parsed.modifiers & 4) again << "shift+";
    if (parsed.modifiers & 8) again << "win+";
    again << name;
    const HotkeyCombination reparsed = parseHotkeyCombination(again);
    if (reparsed.modifiers != parsed.modifiers || reparsed.virtualKey != parsed.virtualKey) std::abort();
    return 0;
}
