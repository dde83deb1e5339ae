// How the page's native arguments become parts of an engine request: the fixed conversion
// forms, and a request text written key by key after "cmd".
#pragma once

#include <juce_core/juce_core.h>

namespace native_forms {

// The argument at `position`, void when the page gave fewer.
juce::var argument(const juce::Array<juce::var>& args, int position);

// The leading integer of a text as atoi reads it (blanks, a sign, digits); saturated to the int
// range instead of atoi's undefined overflow.
int leadingInteger(const juce::String& text);

// Numbers truncated toward zero (saturated, NaN 0), true 1, false 0, a text's leading integer,
// anything else 0.
int integer(const juce::var& value);
// true, a non-zero number, an object, an array, or a text whose leading integer is non-zero or
// which reads true or yes (any case, blanks around ignored).
bool flag(const juce::var& value);
// A number's value, a text's leading number, true 1, anything else 0.
double numberValue(const juce::var& value);

// The value's text as one JSON string literal.
juce::String text(const juce::var& value);
// "%.6f" in the C locale; a value that is not finite as null, so the request stays JSON.
juce::String number(const juce::var& value);
// "%.4f" in the C locale; not finite as null.
juce::String gain(const juce::var& value);
// The value itself: no white space, UTF-8, at most 15 decimals, members in arrival order.
juce::String jsonValue(const juce::var& value);
// An array's elements as JSON string literals: ["a","b"].
juce::String list(const juce::Array<juce::var>& items);

// {"cmd":"<command>" then each added pair, preceded by a comma, then }.
class RequestText {
public:
    explicit RequestText(const juce::String& command);
    // `valueText` is already JSON.
    RequestText& raw(const char* key, const juce::String& valueText);
    // A text of pairs without braces, appended after a comma.
    RequestText& fields(const juce::String& pairs);
    RequestText& integer(const char* key, const juce::var& value);
    RequestText& text(const char* key, const juce::var& value);
    RequestText& flag(const char* key, bool value);
    juce::String finish() const;

private:
    juce::String text_;
};

}  // namespace native_forms
