/*
 * Parses the failed-applies bytes and judges one component's entry; the bytes and the current time
 * come from the caller, so the result depends on the arguments alone.
 */
#include "app/services/update_files/failed_applies.h"
#include "common/json/json_door_var.h"

juce::var parseFailedApplies(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaxFailedAppliesBytes) return {};
    juce::var value;
    kova::json::Strictness rules;
    rules.top = kova::json::TopLevel::Object;
    if (!kova::json::readJsonVar(bytes, rules, value).accepted()) return {};
    return value;
}

bool failedBeforeAt(const juce::var& record, const juce::String& component, const juce::String& version,
                    juce::int64 nowMs) {
    const juce::var entry = record.getProperty(juce::Identifier(component.isEmpty() ? "-" : component), {});
    if (entry.getDynamicObject() == nullptr) return false;
    const juce::var stored = entry.getProperty("version", {});
    const juce::var attempts = entry.getProperty("attempts", {});
    const juce::var at = entry.getProperty("at", {});
    if (!stored.isString() || stored.toString() != version) return false;
    // The type is tested before the cast, because a var holding the text "2" would convert to 2.
    if (!(attempts.isInt() || attempts.isInt64()) || static_cast<juce::int64>(attempts) < 2) return false;
    if (!(at.isInt() || at.isInt64())) return false;
    const juce::int64 when = static_cast<juce::int64>(at);
    // With nowMs 1800000000000, an entry at 1799395200001 still counts and one a millisecond
    // earlier does not. The first two tests also keep the subtraction from overflowing.
    return when >= 1 && nowMs >= when && nowMs - when < kFailedApplyMemoryMs;
}
