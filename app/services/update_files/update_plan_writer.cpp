/*
 * Turns staged updates into the helper's JSON plan and puts text on disk. The two functions share
 * no state: one only builds a string, the other only writes one.
 */
#include "app/services/update_files/update_plan_writer.h"

#include "app/services/drive_file.h"

juce::String writeUpdatePlan(const std::vector<StagedUpdate>& staged, const juce::String& installDir,
                             bool relaunchApp, bool quiet) {
    auto* root = new juce::DynamicObject();
    // Holds the reference that keeps root alive until the text is made; the object is freed on
    // return.
    const juce::var keep(root);
    root->setProperty("installDir", installDir);
    root->setProperty("relaunchApp", relaunchApp);
    if (quiet) root->setProperty("quiet", true);
    juce::Array<juce::var> components;
    for (const StagedUpdate& update : staged) {
        auto* entry = new juce::DynamicObject();
        entry->setProperty("component", update.component);
        entry->setProperty("version", update.version);
        entry->setProperty("zip", update.zipPath);
        entry->setProperty("sha256", update.sha256);
        components.add(juce::var(entry));
    }
    root->setProperty("components", components);
    return juce::JSON::toString(keep, false);
}

bool replaceUpdateFile(const std::u16string& drivePath, const juce::String& text) {
    const juce::File file = driveFile(drivePath);
    // An unmapped path stops here, before a folder is created.
    if (file == juce::File()) return false;
    if (!file.getParentDirectory().createDirectory()) return false;
    // The two flags turn off UTF-16 and its header bytes, so the text is written as UTF-8.
    return file.replaceWithText(text, false, false, "\r\n");
}
