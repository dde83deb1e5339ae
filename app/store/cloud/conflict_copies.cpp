#include "app/store/cloud/conflict_copies.h"

#include "app/store/cloud/cloud_settings.h"
#include "kova/platform/shell/shell.h"
#include "kova/platform/world.h"

namespace kova::steam {

namespace p = kova::platform;

juce::File settingsFolder() {
    p::LPWSTR roaming = nullptr;
    if (p::SHGetKnownFolderPath(p::FOLDERID_RoamingAppData, 0, nullptr, &roaming) != p::S_OK || roaming == nullptr) return {};
    const std::u16string windowsPath = std::u16string(roaming) + u"\\KOVA";
    p::CoTaskMemFree(roaming);
    std::string host;
    if (!p::mapWindowsPath(windowsPath, host) || host.empty()) return {};
    return juce::File(juce::String::fromUTF8(host.c_str()));
}

juce::File conflictCopyFile(const juce::File& folder, juce::int64 millis) {
    juce::String digits;
    for (const juce::juce_wchar c : juce::Time(millis).toISO8601(false))
        if (c >= '0' && c <= '9') digits += juce::String::charToString(c);
    digits = digits.substring(0, 14);
    const juce::String stem = "cloud-conflict-" + digits.substring(0, 8) + "-" + digits.substring(8, 14);
    juce::File candidate = folder.getChildFile(stem + ".json");
    for (int n = 2; candidate.exists() && n <= 999; ++n) candidate = folder.getChildFile(stem + "-" + juce::String(n) + ".json");
    return candidate;
}

bool keepConflictCopy(const juce::File& folder, const juce::String& text, juce::int64 millis, juce::String& path) {
    path.clear();
    if (!isValidSettingsDocument(text)) return false;
    if (folder == juce::File()) return false;
    if (!folder.isDirectory() && !folder.createDirectory().wasOk()) return false;
    const juce::File file = conflictCopyFile(folder, millis);
    if (file.exists()) return false;
    // JUCE writes a temporary beside the file and renames it into place.
    if (!file.replaceWithText(text, false, false, "\n")) return false;
    path = file.getFullPathName();
    return true;
}

}  // namespace kova::steam
