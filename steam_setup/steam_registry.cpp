/*
 * Keeps the setup's results as values under kSteamKey in HKEY_LOCAL_MACHINE and clears outdated
 * has-run values from kInstallScriptKey. Each function opens its key, does its work and closes it
 * again, so no handle is shared between calls. The write functions create a missing key, while the
 * read functions and deleteSteamValue only open an existing one. installScriptValueName builds
 * names with the prefix by which removeEarlierInstallScriptValues later recognises them.
 */
#include "steam_setup/steam_registry.h"

#include <cstring>
#include <string>
#include <vector>

#include "kova/platform/registry/registry.h"
#include "steam_setup/setup_log.h"
#include "updater/trust/install_paths.h"

namespace kova::steam_setup {

namespace p = kova::platform;

namespace {

constexpr std::size_t kStringBufferBytes = 4096;
// A value of more than 4094 bytes makes the query fail, so readSteamString returns an empty string
// and not a cut one.
constexpr p::DWORD kStringQueryBytes = 4094;
constexpr p::DWORD kValueNameUnits = 256;

bool setValue(const std::u16string& name, p::DWORD type, const void* data, p::DWORD bytes) {
    p::HKEY key = nullptr;
    // KEY_WOW64_64KEY keeps a 32-bit process from being redirected to the 32-bit view; writing,
    // reading and deleting must all name the same view to meet the same values.
    if (p::RegCreateKeyExW(p::HKEY_LOCAL_MACHINE, kSteamKey, 0, nullptr, p::REG_OPTION_NON_VOLATILE,
                           p::KEY_WOW64_64KEY | p::KEY_SET_VALUE, nullptr, &key, nullptr) != p::ERROR_SUCCESS)
        return false;
    const bool set =
        p::RegSetValueExW(key, name.c_str(), 0, type, static_cast<const p::BYTE*>(data), bytes) == p::ERROR_SUCCESS;
    p::RegCloseKey(key);
    return set;
}

p::HKEY openForQuery() {
    p::HKEY key = nullptr;
    if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, kSteamKey, 0, p::KEY_WOW64_64KEY | p::KEY_QUERY_VALUE, &key) !=
        p::ERROR_SUCCESS)
        return nullptr;
    return key;
}

bool startsWithIgnoringCase(const std::u16string& text, std::u16string_view prefix) {
    return text.size() >= prefix.size() &&
           updater::equalsIgnoringCase(std::u16string_view(text).substr(0, prefix.size()), prefix);
}

}  // namespace

bool writeSteamDword(const std::u16string& name, std::uint32_t value) {
    return setValue(name, p::REG_DWORD, &value, sizeof value);
}

bool writeSteamString(const std::u16string& name, const std::u16string& value) {
    // The size of a REG_SZ value is in bytes and includes the terminator: "abc" is stored as (3 +
    // 1) * 2 = 8 bytes.
    return setValue(name, p::REG_SZ, value.c_str(), static_cast<p::DWORD>((value.size() + 1) * sizeof(char16_t)));
}

std::u16string readSteamString(const std::u16string& name) {
    p::HKEY key = openForQuery();
    if (key == nullptr) return {};
    // Zeroed, and its last two bytes never filled: a value stored without its terminator ends here.
    std::vector<p::BYTE> buffer(kStringBufferBytes, 0);
    p::DWORD type = 0;
    p::DWORD bytes = kStringQueryBytes;
    const bool read =
        p::RegQueryValueExW(key, name.c_str(), nullptr, &type, buffer.data(), &bytes) == p::ERROR_SUCCESS;
    p::RegCloseKey(key);
    if (!read || type != p::REG_SZ) return {};
    std::u16string text;
    for (std::size_t i = 0; i + 1 < buffer.size(); i += 2) {
        char16_t unit = 0;
        std::memcpy(&unit, buffer.data() + i, sizeof unit);
        // The text ends at its first null, whether that was stored with the value or is left from
        // the zeroed buffer.
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

std::uint32_t readSteamDword(const std::u16string& name) {
    p::HKEY key = openForQuery();
    if (key == nullptr) return 0;
    std::uint32_t value = 0;
    p::DWORD type = 0;
    p::DWORD bytes = sizeof value;
    const bool read = p::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<p::BYTE*>(&value),
                                          &bytes) == p::ERROR_SUCCESS;
    p::RegCloseKey(key);
    // Type and size must both fit, or a value of another kind would be taken for a number. A
    // stored 0 looks the same to the caller as a missing value.
    return read && type == p::REG_DWORD && bytes == sizeof value ? value : 0;
}

void deleteSteamValue(const std::u16string& name) {
    p::HKEY key = nullptr;
    if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, kSteamKey, 0, p::KEY_WOW64_64KEY | p::KEY_SET_VALUE, &key) !=
        p::ERROR_SUCCESS)
        return;
    p::RegDeleteValueW(key, name.c_str());
    p::RegCloseKey(key);
}

// Build 1020304 with engine version "2.5" gives "KovaAudioDriver1020304v2.5".
std::u16string installScriptValueName(std::uint32_t build, const std::u16string& engineVersion) {
    const std::string digits = std::to_string(build);
    std::u16string name = kHasRunPrefix;
    name.append(digits.begin(), digits.end());
    name += u'v';
    name += engineVersion;
    return name;
}

void removeEarlierInstallScriptValues(const std::u16string& currentName) {
    const std::u16string_view prefix = kHasRunPrefix;
    for (const p::REGSAM view : {p::KEY_WOW64_64KEY, p::KEY_WOW64_32KEY}) {
        p::HKEY key = nullptr;
        // The two views are handled independently: if the key cannot be had in one, the other is
        // still cleaned.
        if (p::RegCreateKeyExW(p::HKEY_LOCAL_MACHINE, kInstallScriptKey, 0, nullptr, p::REG_OPTION_NON_VOLATILE,
                               view | p::KEY_QUERY_VALUE | p::KEY_SET_VALUE, nullptr, &key, nullptr) != p::ERROR_SUCCESS)
            continue;
        // Names are collected first and deleted afterwards, because deleting during the
        // enumeration shifts the indexes and would skip values.
        std::vector<std::u16string> earlier;
        for (p::DWORD index = 0;; ++index) {
            char16_t name[kValueNameUnits] = {};
            p::DWORD units = kValueNameUnits;
            if (p::RegEnumValueW(key, index, name, &units, nullptr, nullptr, nullptr, nullptr) != p::ERROR_SUCCESS)
                break;
            const std::u16string text(name, units);
            // Registry value names ignore case, so both comparisons do too. The bare prefix and
            // the current name stay; with "KovaAudioDriver1020304v2.5" as the current name,
            // "kovaaudiodriver1020303v2.4" is removed.
            if (text.size() > prefix.size() && startsWithIgnoringCase(text, prefix) &&
                !updater::equalsIgnoringCase(text, currentName))
                earlier.push_back(text);
        }
        for (const std::u16string& name : earlier) {
            // One that cannot go stays; the rest are still tried.
            if (p::RegDeleteValueW(key, name.c_str()) == p::ERROR_SUCCESS)
                logLine(u"removed Steam has-run value %ls of an earlier release", name.c_str());
        }
        p::RegCloseKey(key);
    }
}

}  // namespace kova::steam_setup
