// Whether the broker task's helper took the plan the application dropped for it, and taking the
// drop back when it did not: the application quits for an update only once its helper runs.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <string>

enum class BrokerDropFate {
    taken,      // the helper consumed the drop, or holds it open to consume it
    withdrawn,  // the helper never took it; it is gone, so a late start finds nothing to apply
    stuck,      // still there and not ours to delete: a late start may yet apply it
};

// Waits up to `waitMs` (in slices of 100 ms, `shouldExit` asked between them) for the drop with
// the digest `digest` to disappear, then takes it back unless the helper has it.
BrokerDropFate awaitBrokerTakesDrop(const std::u16string& drop, const juce::String& digest, int waitMs,
                                    const std::function<bool()>& shouldExit);
