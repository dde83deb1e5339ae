/*
 * Checks a dotted version text and writes the feedback body as a single line of JSON.
 */
#include "app/services/telemetry/feedback_body.h"

#include "app/services/transport/canonical_json.h"

namespace {

juce::String quotedOrNull(const juce::String& text) { return text.isEmpty() ? juce::String("null") : quoteJsonString(text); }

}  // namespace

juce::String dottedVersionOrEmpty(const juce::String& text) {
    juce::StringArray parts;
    parts.addTokens(text, ".", "");
    // The text "1..3" also splits into three parts; the loop refuses it for its empty middle one.
    if (parts.size() != 3 || text.endsWith(".") || text.startsWith(".")) return {};
    for (const juce::String& part : parts) {
        // This limits the length, not the value: "10.0.9999999999" passes although its last part
        // exceeds 32 bits.
        if (part.isEmpty() || part.length() > 10 || !part.containsOnly("0123456789")) return {};
    }
    return text;
}

juce::String makeFeedbackBody(const juce::String& category, const juce::String& message, const juce::String& appVersion,
                              const juce::String& osBuild) {
    // The keys are written by hand in alphabetical order; a new key must be put in its sorted
    // place to keep the JSON canonical.
    return "{\"app_version\":" + quotedOrNull(appVersion) + ",\"category\":" + quoteJsonString(category) +
           ",\"message\":" + quoteJsonString(message) + ",\"os_build\":" + quotedOrNull(osBuild) +
           ",\"schema\":\"kova.feedback.v1\"}";
}
