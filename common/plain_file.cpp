/*
 * Opens the entry and judges it by its attributes and handle type; a failed open, whatever its
 * cause, answers false.
 */
#include "common/plain_file.h"

#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"

namespace kova {

namespace p = kova::platform;

bool holdsNonPlainFile(const std::u16string& path) {
    const p::DWORD share = p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE;
    // Without the reparse flag the open would follow a link to its target, and without backup
    // semantics a folder could not be opened and would pass as absent.
    const p::HANDLE entry = p::CreateFileW(path.c_str(), p::FILE_READ_ATTRIBUTES, share, nullptr, p::OPEN_EXISTING,
                                           p::FILE_FLAG_OPEN_REPARSE_POINT | p::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (entry == p::INVALID_HANDLE_VALUE || entry == nullptr) return false;
    p::BY_HANDLE_FILE_INFORMATION info{};
    const bool described = p::GetFileInformationByHandle(entry, &info) != p::FALSE;
    // An entry that opens but cannot be described counts as not plain.
    const bool other = !described ||
                       (info.dwFileAttributes & (p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
                       p::GetFileType(entry) != p::FILE_TYPE_DISK;
    p::CloseHandle(entry);
    return other;
}

}  // namespace kova
