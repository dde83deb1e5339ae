// The store key HKLM\SOFTWARE\KOVA\Steam (64-bit view) with the setup's results, and the
// store install script's has-run values below it.
#pragma once

#include <cstdint>
#include <string>

namespace kova::steam_setup {

inline constexpr char16_t kSteamKey[] = u"SOFTWARE\\KOVA\\Steam";
inline constexpr char16_t kInstallScriptKey[] = u"SOFTWARE\\KOVA\\Steam\\InstallScript";
inline constexpr char16_t kHasRunPrefix[] = u"KovaAudioDriver";

bool writeSteamDword(const std::u16string& name, std::uint32_t value);
bool writeSteamString(const std::u16string& name, const std::u16string& value);
// Empty for a missing or unusable value.
std::u16string readSteamString(const std::u16string& name);
// 0 for a missing or unusable value.
std::uint32_t readSteamDword(const std::u16string& name);
void deleteSteamValue(const std::u16string& name);

std::u16string installScriptValueName(std::uint32_t build, const std::u16string& engineVersion);
// Deletes every earlier release's has-run value, in both registry views.
void removeEarlierInstallScriptValues(const std::u16string& currentName);

}  // namespace kova::steam_setup
