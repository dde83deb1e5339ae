/*
 * Replaces a file by writing a temporary and then moving it over the target, giving up at the
 * first step that fails.
 */
#include "updater/state/atomic_file.h"

#include <string>

#include "kova/platform/files/file_system.h"
#include "updater/state/protected_write.h"
#include "updater/frame/test_hooks.h"

namespace kova::updater {

namespace p = kova::platform;

bool writeFileAtomic(std::u16string_view path, std::string_view bytes) {
    const std::u16string target(path);
    const std::u16string temp = protectedTempPath(path);
    // CREATE_ALWAYS on an existing file would keep that file's security, so a leftover is removed
    // first.
    p::DeleteFileW(temp.c_str());
    p::HANDLE file = p::CreateFileW(temp.c_str(), p::GENERIC_WRITE, 0, nullptr, p::CREATE_ALWAYS,
                                    p::FILE_ATTRIBUTE_NORMAL | p::FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) return false;
    if (!writeTemporaryAndClose(file, bytes, temp)) return false;
    crashPoint("atomic-file-flushed");
    // Until this move succeeds, the target keeps its former content.
    if (!p::MoveFileExW(temp.c_str(), target.c_str(), p::MOVEFILE_REPLACE_EXISTING | p::MOVEFILE_WRITE_THROUGH))
        return abandonTemporary(temp);
    return true;
}

}  // namespace kova::updater
