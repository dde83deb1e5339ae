// What the page may export as a settings file: the name it proposes and the content.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

inline constexpr std::size_t kSettingsExportLimit = 4194304;

// 1 to 64 of A-Z, a-z, 0-9, ".", "_" and "-", not starting with ".", ending in ".json".
bool isValidSettingsExportName(const juce::String& name);

// The content as well-formed UTF-8 (U+FFFD for what is not) with every line ending (CR LF, CR
// or LF) a single line feed.
std::string settingsFileBytes(const juce::String& content);

// The canonical application id of an executable's path: UTF-8, "\" as "/", A-Z lowered.
juce::String applicationIdOfPath(const juce::String& path);
// The file name without its extension.
juce::String applicationNameOfPath(const juce::String& path);
