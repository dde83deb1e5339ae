#include "app/services/drive_file.h"

#include "kova/platform/world.h"

juce::File driveFile(const std::u16string& windowsPath) {
    std::string host;
    if (windowsPath.empty() || !kova::platform::mapWindowsPath(windowsPath, host) || host.empty()) return {};
    return juce::File(juce::String::fromUTF8(host.c_str()));
}
