/*
 * Turns a folder into the path of a lock file inside it and opens that file without sharing, so
 * the open itself is both the test for another holder and the claim.
 */
#include "updater/process/apply_lock.h"

#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "updater/log/updater_log.h"

namespace kova::updater {

namespace p = kova::platform;

std::u16string applyLockPath(std::u16string_view folder) {
    // At most one separator goes, so "C:\KOVA\" and "C:\KOVA" lead to the same lock file.
    if (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) folder.remove_suffix(1);
    return std::u16string(folder) + u"\\.kova-updater.lock";
}

p::HANDLE acquireApplyLock(std::u16string_view folder) {
    const std::u16string path = applyLockPath(folder);
    // No sharing: a second helper's open fails while this handle lives. The folder's
    // inherited security applies (no descriptor of its own).
    p::HANDLE lock = p::CreateFileW(path.c_str(), p::GENERIC_READ | p::GENERIC_WRITE | p::DELETE, 0, nullptr,
                                    p::OPEN_ALWAYS,
                                    p::FILE_ATTRIBUTE_HIDDEN | p::FILE_ATTRIBUTE_TEMPORARY | p::FILE_FLAG_DELETE_ON_CLOSE,
                                    nullptr);
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null; it is turned into null so
    // callers have a single value to test.
    if (lock == p::INVALID_HANDLE_VALUE) {
        logLine(u"another updater is active or the protected apply lock could not be acquired (error 0x%08lX)",
                static_cast<unsigned long>(p::GetLastError()));
        return nullptr;
    }
    return lock;
}

}  // namespace kova::updater
