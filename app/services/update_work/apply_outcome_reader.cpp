#include "app/services/update_work/apply_outcome.h"

#include "kova/text/text_from_utf8.h"
#include "kova/json/json_nesting.h"

juce::var parseApplyOutcome(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaxApplyOutcomeBytes) return {};
    juce::String text;
    if (!kova::text::textFromUtf8(bytes.data(), bytes.size(), text) || text.isEmpty()) return {};
    juce::var parsed;
    if (!kova::json::nestingWithin(text) || juce::JSON::parse(text, parsed).failed()) return {};
    return parsed;
}

juce::String readApplyOutcome(const juce::var& outcome, const juce::String& component, const juce::String& version) {
    if (outcome.getDynamicObject() == nullptr) return {};
    const juce::var components = outcome.getProperty("components", {});
    const juce::Array<juce::var>* list = components.getArray();
    if (list == nullptr) return {};
    for (const juce::var& entry : *list) {
        if (entry.getDynamicObject() == nullptr) continue;
        const juce::var c = entry.getProperty("component", {});
        const juce::var v = entry.getProperty("version", {});
        if (!c.isString() || !v.isString() || c.toString() != component || v.toString() != version) continue;
        const juce::var word = entry.getProperty("outcome", {});
        return word.isString() ? word.toString() : juce::String();
    }
    return {};
}
