// The probe result file on disk: the parent creates it empty, the child replaces its content
// once, the parent reads it whole after the child has ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova {

// A drive-absolute path of an existing regular file (not a folder, not a link) whose final
// component has the extension ".tmp" in any ASCII case.
bool isProbeResultPath(const char16_t* path);
// Replaces the content of an existing result file; never creates one.
bool writeProbeResultFile(const char16_t* path, const std::vector<std::uint8_t>& image);
// Reads a whole result file of 1 byte to 1 MiB.
bool readProbeResultFile(const std::u16string& path, std::vector<std::uint8_t>& image);

}  // namespace kova
