/*
 * Writes and clears the two hints that a driver update waits for a restart. The protected file in
 * the installation decides the result of both operations, while the per-user marker is handled on
 * the side and its failures are ignored.
 */
#include "updater/driver/reboot_hints.h"

#include "kova/platform/files/file_system.h"
#include "kova/platform/shell/shell.h"
#include "updater/state/atomic_file.h"
#include "updater/recovery/file_tree.h"
#include "updater/trust/install_paths.h"
#include "updater/state/protected_write.h"

namespace kova::updater {

namespace p = kova::platform;

std::u16string driverRebootHintPath(std::u16string_view installDir) {
    if (installDir.empty()) return {};
    return trimTrailingSeparators(installDir) + u"\\.kova-driver-reboot-required";
}

std::u16string userRebootMarkerPath() {
    // SHGetFolderPathW expects room for MAX_PATH characters, which is 260.
    char16_t folder[260] = {};
    if (p::SHGetFolderPathW(nullptr, p::CSIDL_LOCAL_APPDATA, nullptr, 0, folder) != 0 || folder[0] == u'\0') return {};
    return std::u16string(folder) + u"\\KOVA\\Updates\\driver-reboot-required.marker";
}

bool recordDriverRebootRequired(std::u16string_view installDir) {
    const std::u16string hint = driverRebootHintPath(installDir);
    if (hint.empty() || !atomicWriteProtected(hint, kRebootHintText, kRebootHintSddl)) return false;
    const std::u16string marker = userRebootMarkerPath();
    // The installation's hint is already written at this point, so nothing that goes wrong with
    // the marker changes the answer.
    if (!marker.empty()) {
        ensureDirectoryTree(parentDirectory(marker));
        writeFileAtomic(marker, kRebootHintText);
    }
    return true;
}

bool removeDriverRebootHints(std::u16string_view installDir) {
    const std::u16string hint = driverRebootHintPath(installDir);
    const std::u16string marker = userRebootMarkerPath();
    // The marker is deleted before the empty-path return, so it goes even when no installation
    // folder is given.
    if (!marker.empty()) p::DeleteFileW(marker.c_str());
    if (hint.empty()) return true;
    if (!p::DeleteFileW(hint.c_str()) && p::GetLastError() != p::ERROR_FILE_NOT_FOUND &&
        p::GetLastError() != p::ERROR_PATH_NOT_FOUND) {
        return p::GetFileAttributesW(hint.c_str()) == p::INVALID_FILE_ATTRIBUTES;
    }
    // A successful DeleteFileW can leave the name in place until other handles to the file are
    // closed, so the path is queried again instead of trusting the return value.
    return p::GetFileAttributesW(hint.c_str()) == p::INVALID_FILE_ATTRIBUTES;
}

}  // namespace kova::updater
