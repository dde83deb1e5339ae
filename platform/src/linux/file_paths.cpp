/*
 * Turns Windows paths into host paths and picks the Win32 error for a failed host call, telling a
 * missing file from a missing folder by a look at the parent.
 */
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "file_system_internal.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform::detail {

bool resolvePath(LPCWSTR windowsPath, std::string& hostPath) {
    if (windowsPath == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::size_t length = wideLength(windowsPath);
    if (length > kMaxPathUnits) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return mapWindowsPath(std::u16string_view(windowsPath, length), hostPath);
}

std::string parentFolder(const std::string& hostPath) {
    // Trailing slashes go first: "/a/b//" gives "/a", "/a" gives "/", and a bare "name" gives ".".
    std::string_view path(hostPath);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

DWORD missingPathError(const std::string& hostPath) {
    struct stat st {};
    if (::stat(parentFolder(hostPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

DWORD pathError(int err, const std::string& hostPath, bool creatingFile) {
    // ENOENT does not say which component is missing, so the parent is looked up; other codes map
    // directly.
    if (err == ENOENT) return missingPathError(hostPath);
    return win32ErrorFromErrno(err, creatingFile);
}

}  // namespace kova::platform::detail
