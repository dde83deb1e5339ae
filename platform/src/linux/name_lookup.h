// Windows' name matching inside one folder: the exact name first, else the one name that
// differs from it only in case.
#pragma once

#include <string>

namespace kova::platform::detail {

enum class NameMatch { Found, Missing, Ambiguous, Failed };

// Looks `name` (UTF-8) up in the folder open as `dirfd` (O_PATH is enough). Found puts the
// name as it is on disk in `onDisk`; Failed leaves errno set (the folder cannot be read).
NameMatch findNameInFolder(int dirfd, const std::string& name, std::string& onDisk);

}  // namespace kova::platform::detail
