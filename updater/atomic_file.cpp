/*
 * Replaces a file's content through a temporary file: the bytes are written and flushed under the
 * name protectedTempPath gives, then a rename puts them at the target. The target is not touched
 * before that rename, so a run that stops earlier leaves the previous content in place.
 */
#include "updater/atomic_file.h"

#include <limits>
#include <string>

#include "kova/platform/file_system.h"
#include "updater/protected_write.h"
#include "updater/test_hooks.h"

namespace kova::updater {

namespace p = kova::platform;

bool writeFileAtomic(std::u16string_view path, std::string_view bytes) {
    const std::u16string target(path);
    const std::u16string temp = protectedTempPath(path);
    p::DeleteFileW(temp.c_str());
    p::HANDLE file = p::CreateFileW(temp.c_str(), p::GENERIC_WRITE, 0, nullptr, p::CREATE_ALWAYS,
                                    p::FILE_ATTRIBUTE_NORMAL | p::FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) return false;
    // Closing and deleting can change the last error, so the code is read first and put back last
    // for the caller.
    auto abandon = [&temp](p::HANDLE open) {
        const p::DWORD code = p::GetLastError();
        if (open != p::INVALID_HANDLE_VALUE) p::CloseHandle(open);
        p::DeleteFileW(temp.c_str());
        p::SetLastError(code);
        return false;
    };
    // WriteFile takes a 32-bit length, so a larger size would be cut by the cast below.
    if (bytes.size() > std::numeric_limits<p::DWORD>::max()) {
        p::SetLastError(p::ERROR_INVALID_PARAMETER);
        return abandon(file);
    }
    if (!bytes.empty()) {
        p::DWORD written = 0;
        if (!p::WriteFile(file, bytes.data(), static_cast<p::DWORD>(bytes.size()), &written, nullptr) ||
            written != bytes.size()) {
            return abandon(file);
        }
    }
    if (!p::FlushFileBuffers(file)) return abandon(file);
    if (!p::CloseHandle(file)) return abandon(p::INVALID_HANDLE_VALUE);
    crashPoint("atomic-file-flushed");
    if (!p::MoveFileExW(temp.c_str(), target.c_str(), p::MOVEFILE_REPLACE_EXISTING | p::MOVEFILE_WRITE_THROUGH))
        return abandon(p::INVALID_HANDLE_VALUE);
    return true;
}

}  // namespace kova::updater
