/*
 * Translates Windows drive paths to host files through the platform's mapping, and back by taking
 * the simulated root's drives folder off the host path; what cannot be translated gives an empty
 * result.
 */
#include "app/services/drive_file.h"

#include "kova/platform/text.h"
#include "kova/platform/world.h"

juce::File driveFile(const std::u16string& windowsPath) {
    std::string host;
    if (windowsPath.empty() || !kova::platform::mapWindowsPath(windowsPath, host) || host.empty()) return {};
    return juce::File(juce::String::fromUTF8(host.c_str()));
}

std::u16string drivePathOf(const juce::File& file) {
    const std::string root = kova::platform::simRoot();
    if (root.empty()) return {};
    const std::string host = file.getFullPathName().toStdString();
    const std::string drives = root + "/drives/";
    if (host.rfind(drives, 0) != 0 || host.size() < drives.size() + 1) return {};
    const char letter = host[drives.size()];
    const std::string rest = host.substr(drives.size() + 1);
    // The letter must be the whole folder name: drives/c/a.txt passes, drives/cd does not.
    if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z')) || (!rest.empty() && rest[0] != '/'))
        return {};
    std::u16string out;
    out += static_cast<char16_t>(letter >= 'a' ? letter - 'a' + 'A' : letter);
    out += u":\\";
    // For drives/c/Users/a.txt the tail is Users/a.txt and the result C:\Users\a.txt; a bare
    // drives/c leaves an empty tail.
    std::string tail = rest.substr(rest.find_first_not_of('/') == std::string::npos ? rest.size() : rest.find_first_not_of('/'));
    for (char& c : tail) c = c == '/' ? '\\' : c;
    out += kova::platform::widen(tail);
    return out;
}
