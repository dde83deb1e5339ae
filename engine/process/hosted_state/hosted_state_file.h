// One hosted plug-in's saved state chunk on disk ("KOIS" files): the durable writer that
// keeps the previous good generation as ".bak", the reader that falls back to it, and the
// quarantine that moves an unusable file (with its backup) aside and prunes old copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/process/hosted_state/hosted_state_limits.h"

namespace kova {

struct FileStamp {
    std::uint64_t lastWriteTime = 0;  // FILETIME
    std::uint64_t size = 0;
    bool exists = false;
};

bool writeHostedStateFile(const std::u16string& path, std::string_view identity, std::string_view pluginPath,
                          std::string_view chunk, std::string* error);
bool readHostedStateFile(const std::u16string& path, std::string_view expectedIdentity,
                         std::string_view expectedPluginPath, std::vector<std::uint8_t>& chunk, std::string* error,
                         StateReadKind* kind);
bool quarantineStateFile(const std::u16string& path, const FileStamp& expected, std::u16string* quarantinePath,
                         std::string* error);
std::uint64_t pruneStateQuarantine(const std::u16string& path);
bool logStateQuarantine(const std::u16string& path, const FileStamp& expected, const std::u16string& kindWord,
                        std::uint32_t cable);
FileStamp fileStamp(const std::u16string& path);
std::uint64_t unixTimeNow();

// Test hook: the wall clock unixTimeNow reads, in seconds; 0 restores the real clock.
void setUnixTimeForTesting(std::uint64_t seconds);

}  // namespace kova
