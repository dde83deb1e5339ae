// The service's answers to event batches and crash uploads, judged strictly.
#pragma once

#include <juce_core/juce_core.h>

// "kova.telemetry-events-accepted.v1" with a 43-character URL-safe operation_hash, and the
// count and consent revision of the batch that was sent.
bool parseEventsAnswer(const juce::String& text, juce::int64 count, juce::int64 revision);
