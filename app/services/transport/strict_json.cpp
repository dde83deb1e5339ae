/*
 * Reads the text into a local value and moves it to `out` only once accepted, so a failed read
 * leaves no partial result behind.
 */
#include "app/services/transport/strict_json.h"

#include "common/json/json_door_var.h"

bool parseStrictJson(const juce::String& text, juce::var& out) {
    out = juce::var();
    kova::json::Strictness rules;
    rules.maxNesting = 64;
    rules.top = kova::json::TopLevel::Any;
    rules.refuseRepeatedKeys = true;
    rules.refuseLoneSurrogates = true;
    juce::var value;
    if (!kova::json::readJsonVarText(text, rules, value).accepted() || value.isVoid()) return false;
    out = std::move(value);
    return true;
}
