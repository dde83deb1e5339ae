// The door on arbitrary bytes, and on megabyte texts grown from them: its grammar verdict is
// nlohmann's strict reader's, and what it accepts JUCE's reader gives the same value for,
// wherever JUCE's reader is defined. It never recurses, so no input runs it out of stack.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include "common/json/json_door.h"
#include "common/json/json_door_var.h"

namespace {

using kova::json::Refusal;

bool sameVar(const juce::var& a, const juce::var& b) {
    if (a.isVoid() || b.isVoid()) return a.isVoid() && b.isVoid();
    if (a.isBool()) return b.isBool() && static_cast<bool>(a) == static_cast<bool>(b);
    if (a.isInt()) return b.isInt() && static_cast<int>(a) == static_cast<int>(b);
    if (a.isInt64()) return b.isInt64() && static_cast<juce::int64>(a) == static_cast<juce::int64>(b);
    if (a.isDouble()) {
        const double x = a;
        const double y = b;
        return b.isDouble() && std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (a.isString()) return b.isString() && a.toString() == b.toString();
    if (const auto* items = a.getArray()) {
        const auto* others = b.getArray();
        if (others == nullptr || items->size() != others->size()) return false;
        for (int i = 0; i < items->size(); ++i)
            if (!sameVar(items->getReference(i), others->getReference(i))) return false;
        return true;
    }
    auto* object = a.getDynamicObject();
    auto* other = b.getDynamicObject();
    if (object == nullptr || other == nullptr) return false;
    const auto& mine = object->getProperties();
    const auto& theirs = other->getProperties();
    if (mine.size() != theirs.size()) return false;
    for (int i = 0; i < mine.size(); ++i)
        if (mine.getName(i) != theirs.getName(i) || !sameVar(*mine.getVarPointerAt(i), *theirs.getVarPointerAt(i)))
            return false;
    return true;
}

// Numbers JUCE's reader is defined on (an integer part within 63 bits, an exponent within an
// int), and numbers nlohmann refuses for its own range.
class Numbers final : public kova::json::JsonEvents {
public:
    bool juceDefined = true;
    bool pastDouble = false;
    void beginObject() override {}
    void key(std::string_view) override {}
    void endObject() override {}
    void beginArray() override {}
    void endArray() override {}
    void string(std::string_view) override {}
    void boolean(bool) override {}
    void null() override {}
    void number(std::string_view token) override {
        if (std::isinf(std::strtod(std::string(token).c_str(), nullptr))) pastDouble = true;
        if (token.front() == '-') token.remove_prefix(1);
        const std::string_view whole = token.substr(0, token.find_first_of(".eE"));
        if (whole.size() > 19 || (whole.size() == 19 && whole > "9223372036854775807")) juceDefined = false;
        const std::size_t e = token.find_first_of("eE");
        if (e != std::string_view::npos) {
            std::string_view exponent = token.substr(e + 1);
            if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) exponent.remove_prefix(1);
            const std::size_t first = exponent.find_first_not_of('0');
            if (first != std::string_view::npos && exponent.size() - first > 9) juceDefined = false;
        }
    }
};

bool hasSurrogateEscape(std::string_view text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i)
        if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D')) return true;
    return false;
}

void judge(std::string_view text) {
    kova::json::Strictness grammar;
    grammar.top = kova::json::TopLevel::Any;
    grammar.allowNul = true;
    grammar.allowEmptyKeys = true;
    grammar.refuseLoneSurrogates = true;
    grammar.maxNesting = 1 << 30;
    Numbers numbers;
    const kova::json::DoorVerdict read = kova::json::readJson(text, grammar, &numbers);
    if (read.offset > text.size()) std::abort();
    // nlohmann also ends a text at a NUL where the value may end, and refuses numbers past a
    // double's range.
    const bool nulEnd = read.refusal == Refusal::Trailing && text[read.offset] == '\0';
    if (!nulEnd && !(read.accepted() && numbers.pastDouble) && read.accepted() != nlohmann::json::accept(text))
        std::abort();

    juce::var value;
    const kova::json::DoorVerdict bounded = kova::json::readJsonVar(text, {}, value);
    if (!bounded.accepted()) {
        if (!value.isVoid()) std::abort();
        return;
    }
    if (!read.accepted() || !numbers.juceDefined || hasSurrogateEscape(text)) return;
    juce::var juceValue;
    if (juce::JSON::parse(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())), juceValue).failed() ||
        !sameVar(value, juceValue))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    judge(text);
    // Grown to a megabyte and more: the input's first byte picks a cut, the rest before it
    // repeats, then the rest after it closes, so one small input stands for a deep or long one.
    if (size >= 2 && (data[0] & 0x80) != 0) {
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
