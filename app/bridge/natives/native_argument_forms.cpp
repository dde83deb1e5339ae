/*
 * Turns loosely typed page arguments into the exact text of an engine request. The free functions
 * convert one value each: integer and flag share the same reading of leading digits, while number
 * and gain share one fixed-decimal writer. RequestText strings the converted pieces together
 * behind the command name, and finish closes the object.
 */
#include "app/bridge/natives/native_argument_forms.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "kova/json/json_format.h"

namespace native_forms {
namespace {

// The bounds are tested before the cast because casting a double outside the int range is
// undefined. 2.9 gives 2, -2.9 gives -2 and 3e9 gives 2147483647.
int saturated(double value) {
    if (std::isnan(value)) return 0;
    constexpr double lowest = std::numeric_limits<int>::min();
    constexpr double highest = std::numeric_limits<int>::max();
    if (value <= lowest) return std::numeric_limits<int>::min();
    if (value >= highest) return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

// to_chars writes the C locale's form whatever locale the process runs in.
juce::String fixed(double value, int decimals) {
    if (!std::isfinite(value)) return "null";
    // Room for the longest case: a double has at most 309 digits before the point, and sign, point
    // and six decimals bring that to 317.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return juce::String(buffer, static_cast<size_t>(result.ptr - buffer));
}

bool isBlank(juce::juce_wchar c) { return c == ' ' || (c >= 9 && c <= 13); }

}  // namespace

juce::var argument(const juce::Array<juce::var>& args, int position) {
    return position < args.size() ? args.getReference(position) : juce::var();
}

int leadingInteger(const juce::String& text) {
    auto p = text.getCharPointer();
    while (isBlank(*p)) ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    juce::int64 magnitude = 0;
    // One more than the largest int, which is the magnitude of the smallest int, so -2147483648 is
    // read exactly.
    constexpr juce::int64 limit = static_cast<juce::int64>(std::numeric_limits<int>::max()) + 1;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Once the limit is reached further digits are skipped but not added, so the 64-bit value
        // cannot overflow however long the text is. 99999999999 stops at 9999999999 and is then
        // cut to the limit.
        if (magnitude < limit) magnitude = magnitude * 10 + (*p - '0');
    }
    if (magnitude > limit) magnitude = limit;
    const juce::int64 value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

int integer(const juce::var& value) {
    if (value.isBool()) return static_cast<bool>(value) ? 1 : 0;
    if (value.isInt()) return static_cast<int>(value);
    // The detour through double loses digits only beyond 2^53, far outside the int range, so the
    // saturated result is unaffected.
    if (value.isInt64()) return saturated(static_cast<double>(static_cast<juce::int64>(value)));
    if (value.isDouble()) return saturated(static_cast<double>(value));
    if (value.isString()) return leadingInteger(value.toString());
    return 0;
}

bool flag(const juce::var& value) {
    if (value.isBool()) return static_cast<bool>(value);
    if (value.isInt() || value.isInt64() || value.isDouble()) return static_cast<double>(value) != 0.0;
    if (value.isObject() || value.isArray()) return true;
    if (value.isString()) {
        const auto text = value.toString();
        const auto trimmed = text.trim();
        // Only the integer part of a text counts: "0.5" is false although the number 0.5 is true,
        // and "2x" is true.
        return leadingInteger(text) != 0 || trimmed.equalsIgnoreCase("true") || trimmed.equalsIgnoreCase("yes");
    }
    return false;
}

double numberValue(const juce::var& value) {
    if (value.isString()) return value.toString().getDoubleValue();
    if (value.isBool() || value.isInt() || value.isInt64() || value.isDouble()) return static_cast<double>(value);
    return 0.0;
}

juce::String text(const juce::var& value) { return kova::json::quoted(value.toString()); }

juce::String number(const juce::var& value) { return fixed(numberValue(value), 6); }

juce::String gain(const juce::var& value) { return fixed(numberValue(value), 4); }

juce::String jsonValue(const juce::var& value) { return kova::json::toString(value); }

juce::String list(const juce::Array<juce::var>& items) {
    juce::String out = "[";
    for (int i = 0; i < items.size(); ++i) {
        if (i > 0) out << ",";
        out << text(items.getReference(i));
    }
    return out + "]";
}

// The brace stays open until finish, so every later pair can begin with a comma.
RequestText::RequestText(const juce::String& command) : text_("{\"cmd\":" + kova::json::quoted(command)) {}

// The key is written without escaping and must need none.
RequestText& RequestText::raw(const char* key, const juce::String& valueText) {
    text_ << ",\"" << key << "\":" << valueText;
    return *this;
}

// The comma is written in any case, so `pairs` must hold at least one pair.
RequestText& RequestText::fields(const juce::String& pairs) {
    text_ << "," << pairs;
    return *this;
}

RequestText& RequestText::integer(const char* key, const juce::var& value) {
    // The namespace is spelt out because the member of the same name hides the free function.
    return raw(key, juce::String(native_forms::integer(value)));
}

RequestText& RequestText::text(const char* key, const juce::var& value) { return raw(key, native_forms::text(value)); }

RequestText& RequestText::flag(const char* key, bool value) { return raw(key, value ? "true" : "false"); }

// Returns a closed copy and leaves the stored text open. Command setMute with cable 2 and mute
// true gives {"cmd":"setMute","cable":2,"mute":true}.
juce::String RequestText::finish() const { return text_ + "}"; }

}  // namespace native_forms
