// The update helper's log: one line format, written to the user's updater.log from the first
// moment and, once a command names a trusted installation, also to that installation's
// logs\updater.log. Both files are shared with other helper processes and flushed per line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kova::updater {

inline constexpr std::size_t kLogLineUnits = 4096;

// %LOCALAPPDATA% of the process's account (the system profile's for LocalSystem); empty when
// it cannot be resolved.
std::u16string localAppDataDir();
void openUserLog();
// Once per process, and only for a folder that passes the installation trust test; the file
// goes into the folder that was opened and tested, not one reached through a link.
void openInstallLog(std::u16string_view installDir);
// The installation log of the registered installation whose tree the helper refused (a link
// inside it): opened only through real folders to a file that is no link.
void openInstallLogOfRefusedTree(std::u16string_view installDir);
// Wide printf conventions of the Windows runtime: %s wide text, %S narrow text.
void logLine(const char16_t* format, ...);
void closeLog();

}  // namespace kova::updater
