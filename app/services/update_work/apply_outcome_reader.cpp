/*
 * Parses the outcome record and looks up one component's word in it. Any refusal gives a void
 * value, which the lookup accepts and answers with an empty string, so callers need no check in
 * between.
 */
#include "app/services/update_work/apply_outcome.h"

#include "kova/text/text_from_utf8.h"
#include "common/json/json_door_var.h"

juce::var parseApplyOutcome(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaxApplyOutcomeBytes) return {};
    juce::var parsed;
    if (!kova::json::readJsonVar(bytes, {}, parsed).accepted()) return {};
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
        // The first match decides, even when its outcome is not text; later entries are not tried.
        return word.isString() ? word.toString() : juce::String();
    }
    return {};
}
