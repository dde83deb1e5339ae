// JUCE reads and writes the client's files through drive paths (%LOCALAPPDATA%\KOVA\...), as
// the Windows product does; this maps one into the file JUCE opens.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

// The file at a Windows drive path; a default juce::File when the path cannot be mapped.
juce::File driveFile(const std::u16string& windowsPath);
// The Windows drive path of a file JUCE names (the inverse of driveFile); empty when the file
// lies outside the drives.
std::u16string drivePathOf(const juce::File& file);
