/*
 * Saves a settings document that passes the shared validity rule as a new local file under the
 * conflict prefix, taking its name from the kept-copy helpers and handing back the path only once
 * the write has succeeded.
 */
#include "app/store/cloud/conflict_copies.h"

#include "app/store/cloud/cloud_settings.h"

namespace kova::steam {

namespace {

constexpr const char* kConflictPrefix = "cloud-conflict-";

}  // namespace

juce::File conflictCopyFile(const juce::File& folder, juce::int64 millis) { return keptCopyFile(folder, kConflictPrefix, millis); }

bool keepConflictCopy(const juce::File& folder, const juce::String& text, juce::int64 millis, juce::String& path) {
    // Cleared first, so that no failure leaves an earlier path behind.
    path.clear();
    if (!isValidSettingsDocument(text)) return false;
    const juce::File file = newKeptCopyFile(folder, kConflictPrefix, millis);
    if (file == juce::File()) return false;
    // JUCE writes a temporary beside the file and renames it into place.
    if (!file.replaceWithText(text, false, false, "\n")) return false;
    path = file.getFullPathName();
    return true;
}

}  // namespace kova::steam
