// Windows' name matching inside one folder: the exact name first, else the one name that
// differs from it only in case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kova::platform::detail {

enum class NameMatch { Found, Missing, Ambiguous, Failed };

// Looks `name` (UTF-8) up in the folder open as `dirfd` (O_PATH is enough). Found puts the
// name as it is on disk in `onDisk`; Failed leaves errno set (the folder cannot be read).
NameMatch findNameInFolder(int dirfd, const std::string& name, std::string& onDisk);

// The host path of `components` (UTF-8) below `folder`, each matched as Windows would: the
// path as written when it exists, else component by component; the first that is missing
// (or lies beyond a link or a file) and those after it are kept as written. `hostPath` holds
// the path as written on entry; false (and it is left alone) when a folder holds two entries
// that differ only in case, which no Windows volume can hold. `linkFree`, when given, says
// whether the path as written was found to exist with no link anywhere along it.
bool resolveNameCase(const std::string& folder, const std::vector<std::string>& components, std::string& hostPath,
                     bool* linkFree = nullptr);

// mapWindowsPath, telling through `linkFree` (when given) what resolveNameCase found.
bool mapWindowsPath(std::u16string_view windowsPath, std::string& hostPath, bool* linkFree);

// mapWindowsPath without the name matching: every component as written.
bool mapWindowsPathAsWritten(std::u16string_view windowsPath, std::string& hostPath);

}  // namespace kova::platform::detail
