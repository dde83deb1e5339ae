// Local copies of a settings document that disagreed with the cloud's, kept for the user in
// the settings folder as "cloud-conflict-YYYYMMDD-HHMMSS[-n].json"; never read back or removed.
#pragma once

#include <juce_core/juce_core.h>

#include "app/store/cloud/kept_copies.h"

namespace kova::steam {

// The name for a copy made at `millis` (local time), or its first free "-n" form (2 to 999);
// the "-999" name when all are taken.
juce::File conflictCopyFile(const juce::File& folder, juce::int64 millis);

// Writes a valid settings document as a new copy (UTF-8, line feeds); `path` is its full path
// on success.
bool keepConflictCopy(const juce::File& folder, const juce::String& text, juce::int64 millis, juce::String& path);

}  // namespace kova::steam
