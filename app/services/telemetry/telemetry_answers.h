// The service's answers to event batches and crash uploads, judged strictly.
#pragma once

#include <juce_core/juce_core.h>

// "kova.telemetry-events-accepted.v1" with a 43-character URL-safe operation_hash, and the
// count and consent revision of the batch that was sent.
bool parseEventsAnswer(const juce::String& text, juce::int64 count, juce::int64 revision);

// "kova.telemetry-crash-claim-receipt.v1": a version-4 claim id and an expiry no later than
// now + 1200000 ms.
bool parseClaimAnswer(const juce::String& text, juce::int64 now, juce::String& claimId, juce::int64& expiresAtMs);

// "kova.telemetry-crash-status.v1" for `claimId` with a string state: the answer as an object.
bool parseCrashStatusAnswer(const juce::String& text, const juce::String& claimId, juce::var& answer);
