// How the catalogue names and describes an application: the canonical id made from its
// executable path, the record it sends for one application, and the system programs it
// never shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/process/persistence/json.h"

namespace kova {

inline constexpr const char* kAppKindRunning = "running";
inline constexpr const char* kAppKindInstalled = "installed";

struct AppEntry {
    std::string id{};       // canonical id of exePath
    std::string name{};     // display name, UTF-8
    std::string exePath{};  // as found, UTF-8
    std::string iconPngBase64{};
    std::uint32_t pid = 0;  // 0 for an installed application
    bool isActive = false;
    const char* kind = kAppKindRunning;
};

// Backslashes made "/", ASCII capitals small, trailing spaces and tabs cut, then UTF-8.
// Any text gives an id, an empty one included.
std::string canonicalAppId(const std::u16string& exePath);

// The part after the last "\" or "/", ASCII capitals made small.
std::u16string lowerFileName(const std::u16string& path);

// Programs of the Windows folder the catalogue never lists (the shell, its hosts, system
// tools) and everything under its SystemApps folder.
bool isExcludedApp(const std::u16string& exePath);

// One entry as a JSON object; "pid" and "isActive" only for the running listing.
void writeAppEntry(JsonWriter& writer, const AppEntry& entry, bool withProcess);

// The catalogue replies' envelope: {"ok":true,"data":[ ... ]}, objects written between.
JsonWriter beginCatalogueReply();
std::string endCatalogueReply(JsonWriter& writer);

}  // namespace kova
