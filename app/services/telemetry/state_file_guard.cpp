/*
 * Walks a Windows path from the file's folder up to the drive root and refuses it at the first
 * link or non-folder, then judges the file itself. The file is checked twice, first by path and
 * then through an open handle, because the link count comes from the handle.
 */
#include "app/services/telemetry/state_file_guard.h"

#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"

namespace p = kova::platform;

namespace {

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool isDriveLetterPath(const std::u16string& path) {
    return path.size() >= 3 && path[1] == u':' && isSeparator(path[2]) &&
           ((path[0] >= u'a' && path[0] <= u'z') || (path[0] >= u'A' && path[0] <= u'Z'));
}

// The folder above `path`; the root keeps its separator ("C:\").
std::u16string parentOf(const std::u16string& path) {
    // Trailing separators are dropped first, then the last name: "C:\a\b" gives "C:\a", and that
    // gives "C:\".
    std::size_t end = path.size();
    while (end > 3 && isSeparator(path[end - 1])) --end;
    std::size_t cut = end;
    while (cut > 3 && !isSeparator(path[cut - 1])) --cut;
    if (cut <= 3) return path.substr(0, 3);
    return path.substr(0, cut - 1);
}

bool hasOneLink(const std::u16string& path) {
    // The reparse flag opens a link itself, not its target, so the attributes read below are the
    // link's own.
    const p::HANDLE file = p::CreateFileW(path.c_str(), p::FILE_READ_ATTRIBUTES,
                                          p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, nullptr,
                                          p::OPEN_EXISTING, p::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) return false;
    p::BY_HANDLE_FILE_INFORMATION information{};
    const bool known = p::GetFileInformationByHandle(file, &information) != 0;
    p::CloseHandle(file);
    return known && information.nNumberOfLinks == 1 &&
           (information.dwFileAttributes & (p::FILE_ATTRIBUTE_REPARSE_POINT | p::FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

}  // namespace

bool isSafeStateFile(const std::u16string& windowsPath, bool allowMissing) {
    if (!isDriveLetterPath(windowsPath)) return false;
    std::u16string folder = parentOf(windowsPath);
    for (;;) {
        const p::DWORD attributes = p::GetFileAttributesW(folder.c_str());
        // A folder whose attributes cannot be read, such as one not yet created, is passed over
        // and the walk goes on.
        if (attributes != p::INVALID_FILE_ATTRIBUTES) {
            if ((attributes & p::FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
            if ((attributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
        }
        // The root has been checked by now; parentOf would return it forever.
        if (folder.size() <= 3) break;
        folder = parentOf(folder);
    }
    const p::DWORD attributes = p::GetFileAttributesW(windowsPath.c_str());
    if (attributes == p::INVALID_FILE_ATTRIBUTES) return allowMissing;
    if ((attributes & (p::FILE_ATTRIBUTE_REPARSE_POINT | p::FILE_ATTRIBUTE_DIRECTORY)) != 0) return false;
    return hasOneLink(windowsPath);
}
