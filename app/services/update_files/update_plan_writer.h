// The plan the application hands to the update helper (plan.json and broker-plan.json), and
// the writer of its files.
#pragma once

#include <juce_core/juce_core.h>

#include <vector>

#include "app/services/update_client.h"

// Multi-line JSON with the keys in the order the helper's reader documents: "installDir",
// "relaunchApp", "quiet" (only when true) and "components" in the staged order.
juce::String writeUpdatePlan(const std::vector<StagedUpdate>& staged, const juce::String& installDir,
                             bool relaunchApp, bool quiet);

// Replaces the whole file at a drive path (temporary file moved over it, CR LF, no byte-order
// mark) after creating its folder; false when any step fails.
bool replaceUpdateFile(const std::u16string& drivePath, const juce::String& text);
