// What the JSON door is judged against: nlohmann's strict reader for the grammar and JUCE's
// reader for the values, with the places where either is not the grammar's judge set apart.
// Shared by the door's differential test and its fuzzer.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include "common/json/json_door.h"

namespace kova::test {

// The same value, kinds and bits alike (a double's sign and an object's order included).
inline bool sameVar(const juce::var& a, const juce::var& b) {
    if (a.isVoid() || b.isVoid()) return a.isVoid() && b.isVoid();
    if (a.isBool()) return b.isBool() && static_cast<bool>(a) == static_cast<bool>(b);
    if (a.isInt()) return b.isInt() && static_cast<int>(a) == static_cast<int>(b);
    if (a.isInt64()) return b.isInt64() && static_cast<juce::int64>(a) == static_cast<juce::int64>(b);
    if (a.isDouble()) {
        if (!b.isDouble()) return false;
        const double x = a;
        const double y = b;
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    if (a.isString()) return b.isString() && a.toString().toStdString() == b.toString().toStdString();
    if (const auto* items = a.getArray()) {
        const auto* others = b.getArray();
        if (others == nullptr || items->size() != others->size()) return false;
        for (int i = 0; i < items->size(); ++i) {
            if (!sameVar(items->getReference(i), others->getReference(i))) return false;
        }
        return true;
    }
    auto* object = a.getDynamicObject();
    auto* other = b.getDynamicObject();
    if (object == nullptr || other == nullptr) return false;
    const auto& mine = object->getProperties();
    const auto& theirs = other->getProperties();
    if (mine.size() != theirs.size()) return false;
    for (int i = 0; i < mine.size(); ++i) {
        if (mine.getName(i) != theirs.getName(i) || !sameVar(*mine.getVarPointerAt(i), *theirs.getVarPointerAt(i)))
            return false;
    }
    return true;
}

// Where JUCE's reader is defined: every number's integer part fits 63 bits (JUCE adds it up
// before it looks for a fraction) and its exponent fits an int. And whether nlohmann refuses a
// number a double cannot hold, a limit of its own beyond the grammar.
class NumberLimits final : public kova::json::JsonEvents {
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
            // Near JUCE's cuts at 10^-308 and 10^309 the C library decides for the door (a
            // subnormal is itself), and a zero is zero at any exponent, where JUCE reads 0 or
            // infinity. Far past both, both read 0 or infinity.
            else if (first != std::string_view::npos) {
                const long value = std::stol(std::string(exponent.substr(first)));
                const bool zero = token.substr(0, e).find_first_of("123456789") == std::string_view::npos;
                if ((value >= 300 && value <= 420) || (zero && value >= 300)) juceDefined = false;
            }
        }
    }
};

// The text JUCE's reader is given for a document: without the leading byte-order mark the door
// skips (and nlohmann too), which JUCE's reader would refuse.
inline std::string_view juceText(std::string_view text) {
    return text.substr(0, 3) == "\xEF\xBB\xBF" ? text.substr(3) : text;
}

// JUCE writes a \u surrogate pair as two encoded surrogates: such a text is compared otherwise.
inline bool hasSurrogateEscape(std::string_view text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D')) return true;
    }
    return false;
}

// The grammar alone: any value at the top, U+0000 and empty keys taken, no unpaired surrogate
// (nlohmann refuses one), no bound.
inline kova::json::Strictness grammarOnly() {
    kova::json::Strictness grammar;
    grammar.top = kova::json::TopLevel::Any;
    grammar.allowNul = true;
    grammar.allowEmptyKeys = true;
    grammar.refuseLoneSurrogates = true;
    grammar.maxNesting = 1 << 30;
    return grammar;
}

// Whether the door's grammar verdict on `text` is nlohmann's, where nlohmann judges the grammar
// (it also ends a text at a NUL where the value may end, and refuses numbers past a double).
inline bool grammarAgreesWithNlohmann(std::string_view text, NumberLimits* limits = nullptr) {
    NumberLimits own;
    NumberLimits& numbers = limits != nullptr ? *limits : own;
    const kova::json::DoorVerdict read = kova::json::readJson(text, grammarOnly(), &numbers);
    if (read.offset > text.size()) return false;
    const bool nulEnd = read.refusal == kova::json::Refusal::Trailing && text[read.offset] == '\0';
    if (nulEnd || (read.accepted() && numbers.pastDouble)) return true;
    return read.accepted() == nlohmann::json::accept(text);
}

}  // namespace kova::test
