// What the user consents to and how the service's consent record is read: the policy text and
// its digest, the consent and revoke bodies, and the strict reading of the service's receipts.
#pragma once

#include <juce_core/juce_core.h>

// The policy text the page shows (one string) and the lower-case SHA-256 of its UTF-8 bytes.
const juce::String& telemetryPolicyText();
juce::String telemetryPolicySha256();

// {"crash_dumps_enabled":..,"events_enabled":..,"expected_revision":..,"policy_sha256":..,
// "schema":"kova.telemetry-consent.v1"}
juce::String makeConsentBody(juce::int64 revision, bool events, bool crashes);
inline constexpr const char* kConsentRevokeBody = R"({"schema":"kova.telemetry-consent-revoke.v1"})";

struct ConsentReceipt {
    juce::int64 revision = 0;
    juce::int64 updatedAtMs = 0;
    bool events = false;
    bool crashes = false;
};

// A GET answer must also carry the policy text; a POST answer a non-zero revision and time.
bool parseConsentReceipt(const juce::String& text, bool isGetAnswer, juce::int64 now, ConsentReceipt& receipt);
