// The installed-application catalogue: uninstall entries of the registry's three views
// and the shortcuts of the Start menus and desktops, each resolved to the executable that
// stands for it, merged by canonical id and sorted by name.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/routing/app_entry.h"
#include "kova/platform/registry/registry.h"

namespace kova {

using AppIdIndex = std::unordered_map<std::string, std::size_t>;

std::u16string readRegString(platform::HKEY key, const char16_t* valueName);
// "C:\App\app.exe,0", quoted, with ",-101" → the executable; anything else → empty.
std::u16string parseDisplayIcon(const std::u16string& text);
bool wildcardMatch(const std::u16string& stem, const std::u16string& pattern);
// 0 no pattern, 1 only installer-like (soft) patterns, 2 a never-an-application pattern.
int classifyNonAppExe(const std::u16string& path);
bool containsNoCase(const std::u16string& text, const std::u16string& needle);
bool isUpdateOrHotfix(const std::u16string& displayName);
std::vector<std::u16string> tokenizeName(const std::u16string& displayName);
void scanFolderForExe(const std::u16string& folder, int depth, const std::vector<std::u16string>& tokens,
                      int& budget, std::u16string& bestPath, int& bestScore, std::uint64_t& bestSize);
void addAppEntry(const std::u16string& exePath, const std::u16string& displayName, std::vector<AppEntry>& list,
                 AppIdIndex& idIndex);
void readUninstallEntries(platform::HKEY root, platform::REGSAM view, std::vector<AppEntry>& list,
                          AppIdIndex& idIndex);
std::u16string resolveShortcutTarget(const std::u16string& linkPath);
void scanShortcuts(const std::u16string& folder, int depth, int maxDepth, std::vector<AppEntry>& list,
                   AppIdIndex& idIndex);
std::vector<AppEntry> listInstalledAppsUncached();

// The cache behind "listInstalledApps" (five minutes, one background refresh at a time).
std::vector<AppEntry> cachedInstalledApps();
// Test seams: the tick count the cache reads, and the refreshes started so far.
void setInstalledAppClockForTesting(std::uint64_t (*clock)());
unsigned installedAppRefreshesForTesting();
void resetInstalledAppCacheForTesting();
// Waits until no background refresh runs.
void waitForInstalledAppRefreshForTesting();

}  // namespace kova
