// The one form in which the client writes JSON bodies, so that a value always has the same
// bytes (their SHA-256 travels with a request): no whitespace, object names sorted by their
// UTF-16 code units, integers only up to 2^53 - 1, nothing that has no exact JSON form.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

// Appends `value` to `out`. Callers pass depth 0 and a counter set to 0. false when a limit
// is passed (more than 4096 values, deeper than 32, `out` beyond 32768 bytes of UTF-8) or a
// value has no canonical form (floating point, undefined, binary data, methods, objects that
// are not DynamicObjects); `out` then holds a partial text that callers discard.
bool writeCanonicalJson(const juce::var& value, juce::String& out, int depth, int& counter);

// `text` as a JSON string literal, quotation marks included.
juce::String quoteJsonString(const juce::String& text);
// The same literal appended to UTF-8 bytes being written.
void appendJsonQuoted(std::string& out, const juce::String& text);
