// Files the application keeps for the user in the settings folder, named by the moment they
// were made: "<prefix>YYYYMMDD-HHMMSS[-n].json" in local time. Never read back; removed only
// where a prefix keeps a bounded number of them.
#pragma once

#include <juce_core/juce_core.h>

namespace kova::steam {

// %APPDATA%\KOVA; a default file when the folder is unknown.
juce::File settingsFolder();

// The name for a copy made at `millis`, or its first free "-n" form (2 to 999); the "-999"
// name when all are taken.
juce::File keptCopyFile(const juce::File& folder, const juce::String& prefix, juce::int64 millis);

// A copy already kept under `prefix` that holds exactly `bytes`; a default file when none does.
juce::File keptCopyHolding(const juce::File& folder, const juce::String& prefix, const juce::MemoryBlock& bytes);

// Where a new copy made at `millis` goes, the folder made when missing; a default file when the
// folder is unknown or cannot be made, or every name is taken.
juce::File newKeptCopyFile(const juce::File& folder, const juce::String& prefix, juce::int64 millis);

// Removes the oldest plain files kept under `prefix` (by time written, then name) past the
// newest `keep`.
void retireOldKeptCopies(const juce::File& folder, const juce::String& prefix, int keep);

}  // namespace kova::steam
