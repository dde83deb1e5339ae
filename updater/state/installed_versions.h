// The installed versions document versions.json, rewritten at a commit and at the end of a
// rollback, and the uninstall entry's "DisplayVersion" that follows the application's version.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kova::updater {

std::u16string versionsJsonPath(std::u16string_view installDir);
// Sorted keys, two-space indent, one "\n" at the end; empty for a value that is not an object
// or cannot be written as UTF-8.
std::string versionsJsonText(const nlohmann::json& versions);
bool writeVersionsJson(std::u16string_view installDir, const nlohmann::json& versions);
// Only for the registered installation, 64-bit view first; every failure is logged and ignored.
void syncUninstallDisplayVersion(std::u16string_view installDir, const nlohmann::json& versions);

}  // namespace kova::updater
