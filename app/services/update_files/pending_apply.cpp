/*
 * Renders staged updates as the pending-apply record and stores or deletes that record in the
 * per-user folder. Writing and removing both end early when the folder is not known, so no path is
 * built from an empty one.
 */
#include "app/services/update_files/pending_apply.h"

#include "app/services/update_files/update_folders.h"
#include "app/services/update_files/update_plan_writer.h"
#include "kova/platform/files/file_system.h"

juce::String pendingApplyText(const std::vector<StagedUpdate>& staged, const juce::String& dropDigest,
                              bool userStarted) {
    auto* root = new juce::DynamicObject();
    // Holds the reference that keeps `root` alive while it is filled through the raw pointer, and
    // frees it on return.
    const juce::var keep(root);
    juce::Array<juce::var> components;
    for (const StagedUpdate& update : staged) {
        auto* entry = new juce::DynamicObject();
        entry->setProperty("component", update.component);
        entry->setProperty("from", update.fromVersion);
        entry->setProperty("to", update.version);
        components.add(juce::var(entry));
    }
    root->setProperty("components", components);
    // A key left out reads back as an empty digest, just as a missing "userStarted" reads back as
    // false.
    if (dropDigest.isNotEmpty()) root->setProperty("brokerDropSha256", dropDigest);
    if (userStarted) root->setProperty("userStarted", true);
    return juce::JSON::toString(keep, false);
}

void writePendingApply(const std::vector<StagedUpdate>& staged, const juce::String& dropDigest, bool userStarted) {
    const std::u16string folder = userUpdatesFolder();
    if (folder.empty()) return;
    replaceUpdateFile(folder + u"\\pending-apply.json", pendingApplyText(staged, dropDigest, userStarted));
}

void removePendingApply() {
    const std::u16string folder = userUpdatesFolder();
    if (!folder.empty()) kova::platform::DeleteFileW((folder + u"\\pending-apply.json").c_str());
}
