// pending-apply.json: what the application handed to the update helper, kept in the per-user
// Updates folder until the next start reports the outcome.
#pragma once

#include <juce_core/juce_core.h>

#include <string_view>
#include <vector>

#include "app/services/update_client.h"

struct PendingComponent {
    juce::String component;
    juce::String from;
    juce::String to;
};

struct PendingApply {
    std::vector<PendingComponent> components;
    juce::String brokerDropSha256;  // empty unless the broker route was used
    bool userStarted = false;
};

inline constexpr std::size_t kMaxPendingApplyBytes = 65536;

// The file's text: "components" ({"component", "from", "to"} per staged entry, in order),
// "brokerDropSha256" when a digest is given, "userStarted" only when true.
juce::String pendingApplyText(const std::vector<StagedUpdate>& staged, const juce::String& dropDigest,
                              bool userStarted);
// Writes pending-apply.json in the per-user Updates folder; failures are ignored.
void writePendingApply(const std::vector<StagedUpdate>& staged, const juce::String& dropDigest, bool userStarted);
// Takes back a record written for a hand-off that did not happen; failures are ignored.
void removePendingApply();

// The acceptance rules of the outcome pass: 1..65536 bytes of a JSON object whose "components"
// holds 1 to 3 objects with "component" ("app", "engine" or "driver"), "from" and "to" (at
// most 64 characters, each a version text), no component twice. False for anything else.
bool readPendingApply(std::string_view bytes, PendingApply& out);
