// failed-applies.json: per component, the version that failed to install and how often in a
// row, so that the client stops offering a version that keeps failing.
#pragma once

#include <juce_core/juce_core.h>

#include <string_view>

inline constexpr std::size_t kMaxFailedAppliesBytes = 8192;
inline constexpr juce::int64 kFailedApplyMemoryMs = 604800000;  // 7 days

// The file's object; void when the file is missing, empty, unreadable, larger than 8192 bytes
// or not a JSON object.
juce::var readFailedApplies();
// The same rules over the file's bytes.
juce::var parseFailedApplies(std::string_view bytes);

bool hasFailedBefore(const juce::String& component, const juce::String& version);
// At least two failures of exactly this version, the last one at most 7 days before `nowMs`
// and not after it.
bool failedBeforeAt(const juce::var& record, const juce::String& component, const juce::String& version,
                    juce::int64 nowMs);

void recordFailedApply(const juce::String& component, const juce::String& version);
void clearFailedApply(const juce::String& component);
