// The door on arbitrary bytes, and on megabyte texts grown from them: its grammar verdict is
// nlohmann's strict reader's, and what it accepts JUCE's reader gives the same value for,
// wherever JUCE's reader is defined. It never recurses, so no input runs it out of stack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/json_door_var.h"
#include "common/json/tests/json_door_oracle.h"

namespace {

void judge(std::string_view text) {
    kova::test::NumberLimits numbers;
    if (!kova::test::grammarAgreesWithNlohmann(text, &numbers)) std::abort();
    const bool grammatical = kova::json::readJson(text, kova::test::grammarOnly()).accepted();

    juce::var value;
    const kova::json::DoorVerdict bounded = kova::json::readJsonVar(text, {}, value);
    if (!bounded.accepted()) {
        if (!value.isVoid()) std::abort();
        return;
    }
    if (!grammatical || !numbers.juceDefined || kova::test::hasSurrogateEscape(text)) return;
    juce::var juceValue;
    const std::string_view juceText = kova::test::juceText(text);
    if (juce::JSON::parse(juce::String::fromUTF8(juceText.data(), static_cast<int>(juceText.size())), juceValue).failed() ||
        !kova::test::sameVar(value, juceValue))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    judge(text);
    // Grown to a megabyte and more: the input's first byte picks a cut, the rest before it
    // repeats, then the rest after it closes, so one small input stands for a deep or long one.
    if (size >= 2 && (data[0] & 0xC0) == 0xC0) {
        const std::size_t cut = 1 + data[0] % (size - 1);
        const std::string_view head = text.substr(1, cut - 1);
        const std::string_view tail = text.substr(cut);
        if (!head.empty()) {
            std::string grown;
            grown.reserve((1 << 20) + head.size() + tail.size());
            while (grown.size() < (1 << 20)) grown += head;
            grown += tail;
            judge(grown);
        }
    }
    return 0;
}
