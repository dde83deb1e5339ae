// At the start after a hand-off: what became of the update the last run handed to the update
// helper. Reports "update_applied" or "update_failed" per component, keeps the failure records,
// sets the status's last apply and arms the driver follow-up after an app or engine update.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <string>
#include <string_view>

#include "app/services/update_client.h"

inline constexpr std::size_t kMaxApplyOutcomeBytes = 65536;

// .kova-apply-outcome.json in the running program's folder; empty when that is unknown.
std::u16string applyOutcomePath();

// The outcome record's value: void unless 1..65536 bytes of UTF-8 that JUCE's parser reads.
juce::var parseApplyOutcome(std::string_view bytes);

// The "outcome" text of the first object in "components" whose "component" and "version" are
// exactly these; empty when there is none.
juce::String readApplyOutcome(const juce::var& outcome, const juce::String& component, const juce::String& version);

using UpdateEventSink = std::function<void(const juce::String& name, const juce::var& properties)>;

// Service thread, once per process, before the first check.
void processApplyOutcome(UpdateClient& client, const UpdateEventSink& recordEvent);
