/*
 * Names timestamped JSON copies, finds one that already holds given bytes, and deletes the oldest
 * past a limit. No copy is written here: newKeptCopyFile makes the folder if needed and returns a
 * path from keptCopyFile for the caller to write. The functions share no state; the prefix both
 * names new files and selects existing ones, so one prefix must not begin another.
 */
#include "app/store/cloud/kept_copies.h"

#include <algorithm>
#include <vector>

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

juce::File keptCopyFile(const juce::File& folder, const juce::String& prefix, juce::int64 millis) {
    juce::String digits;
    // The basic ISO form reads YYYYMMDDTHHMMSS.mmm plus a zone offset, so its first 14 digits are
    // date and time; the cut below drops milliseconds and offset.
    for (const juce::juce_wchar c : juce::Time(millis).toISO8601(false))
        if (c >= '0' && c <= '9') digits += juce::String::charToString(c);
    digits = digits.substring(0, 14);
    const juce::String stem = prefix + digits.substring(0, 8) + "-" + digits.substring(8, 14);
    juce::File candidate = folder.getChildFile(stem + ".json");
    for (int n = 2; candidate.exists() && n <= 999; ++n) candidate = folder.getChildFile(stem + "-" + juce::String(n) + ".json");
    return candidate;
}

juce::File keptCopyHolding(const juce::File& folder, const juce::String& prefix, const juce::MemoryBlock& bytes) {
    if (folder == juce::File() || !folder.isDirectory()) return {};
    for (const juce::File& file : folder.findChildFiles(juce::File::findFiles, false, prefix + "*.json")) {
        // Comparing sizes first spares loading files that cannot match.
        if (file.isSymbolicLink() || file.getSize() != static_cast<juce::int64>(bytes.getSize())) continue;
        juce::MemoryBlock held;
        if (file.loadFileAsData(held) && held == bytes) return file;
    }
    return {};
}

juce::File newKeptCopyFile(const juce::File& folder, const juce::String& prefix, juce::int64 millis) {
    if (folder == juce::File()) return {};
    if (!folder.isDirectory() && !folder.createDirectory().wasOk()) return {};
    const juce::File file = keptCopyFile(folder, prefix, millis);
    // The name still exists only when the search ran out at "-999"; returning it would let the
    // caller overwrite a kept copy.
    return file.exists() ? juce::File() : file;
}

void retireOldKeptCopies(const juce::File& folder, const juce::String& prefix, int keep) {
    if (folder == juce::File() || !folder.isDirectory()) return;
    std::vector<juce::File> copies;
    for (const juce::File& file : folder.findChildFiles(juce::File::findFiles, false, prefix + "*.json"))
        if (!file.isSymbolicLink()) copies.push_back(file);
    if (static_cast<int>(copies.size()) <= keep) return;
    // Newest first, so the tail is what goes: with 5 copies and `keep` 3, indexes 3 and 4 are
    // deleted. Natural order breaks time ties, placing "-10" ahead of "-2".
    std::sort(copies.begin(), copies.end(), [](const juce::File& a, const juce::File& b) {
        const juce::int64 ta = a.getLastModificationTime().toMilliseconds();
        const juce::int64 tb = b.getLastModificationTime().toMilliseconds();
        return ta != tb ? ta > tb : a.getFileName().compareNatural(b.getFileName()) > 0;
    });
    for (std::size_t i = static_cast<std::size_t>(std::max(keep, 0)); i < copies.size(); ++i) copies[i].deleteFile();
}

}  // namespace kova::steam
