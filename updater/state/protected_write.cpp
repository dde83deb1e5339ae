/*
 * Replaces files by writing a temporary beside the target, flushing and closing it, and then
 * renaming it over the target. atomicWriteProtected runs that whole sequence;
 * writeTemporaryAndClose and atomicPublish are its two halves, and abandonTemporary is the shared
 * way out after a failure. Failures travel as a false result plus the thread's last error, so
 * clean-up and logging are arranged around saving and restoring that error. The move and open
 * helpers use the same bounded retry loop.
 */
#include "updater/state/protected_write.h"

#include <limits>

#include "kova/platform/clock.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/security/security.h"
#include "kova/platform/text.h"
#include "updater/frame/test_hooks.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;

constexpr p::DWORD kErrorUserMappedFile = 1224;
constexpr p::DWORD kWriteThroughNormal = 0x80000080;  // FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL

std::u16string text(std::u16string_view view) { return std::u16string(view); }

}  // namespace

// Access denied is on the list because Windows can also report it while another process holds the
// file. A lasting refusal therefore costs the full wait: 40 attempts with 39 pauses of 250 ms,
// about 9.75 seconds.
bool isContentionError(p::DWORD error) {
    return error == p::ERROR_ACCESS_DENIED || error == p::ERROR_SHARING_VIOLATION || error == p::ERROR_LOCK_VIOLATION ||
           error == kErrorUserMappedFile;
}

// Staying in the target's folder keeps the later move a rename within one volume. The process id
// separates processes, not threads, so two writes of one target must not overlap within a process.
std::u16string protectedTempPath(std::u16string_view target) {
    return text(target) + u".tmp." + p::widen(std::to_string(p::GetCurrentProcessId()));
}

bool atomicWriteProtected(std::u16string_view target, std::string_view content, std::u16string_view sddl) {
    const std::u16string sddlText = text(sddl);
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    // A descriptor that cannot be built touches nothing and keeps the conversion's error.
    if (!p::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddlText.c_str(), p::SDDL_REVISION_1, &descriptor,
                                                                  nullptr)) {
        return false;
    }
    p::SECURITY_ATTRIBUTES attributes{sizeof(p::SECURITY_ATTRIBUTES), descriptor, p::FALSE};
    const std::u16string temp = protectedTempPath(target);
    // CREATE_ALWAYS over an existing file would keep that file's old security descriptor, so a
    // leftover of the same name is removed first. The result is ignored because normally there is
    // nothing to delete.
    p::DeleteFileW(temp.c_str());

    p::HANDLE file = p::INVALID_HANDLE_VALUE;
    int failed = 0;
    p::DWORD error = 0;
    for (int attempt = 0; attempt < kContendedAttempts; ++attempt) {
        // Share mode 0 keeps other openers out while the content is incomplete, and the descriptor
        // applies from the file's creation.
        file = p::CreateFileW(temp.c_str(), p::GENERIC_WRITE, 0, &attributes, p::CREATE_ALWAYS, kWriteThroughNormal,
                              nullptr);
        if (file != p::INVALID_HANDLE_VALUE) break;
        error = p::GetLastError();
        ++failed;
        if (!isContentionError(error)) break;
        if (attempt + 1 < kContendedAttempts) p::Sleep(kContendedRetryMs);
    }
    if (file == p::INVALID_HANDLE_VALUE) {
        // Logging and LocalFree may change the last error, so the saved code is put back after
        // both.
        logLine(u"open failed: \"%s\" (error 0x%08lX)", temp.c_str(), error);
        p::LocalFree(descriptor);
        p::SetLastError(error);
        return false;
    }
    if (failed > 0) logLine(u"opened \"%s\" after %d contended attempt(s)", temp.c_str(), failed);
    p::LocalFree(descriptor);

    // The handle is closed and, on failure, the temporary already deleted, so nothing is left to
    // clean up here.
    if (!writeTemporaryAndClose(file, content, temp)) return false;
    // At this point the new bytes are flushed under the temporary name and the target still has
    // its old content.
    crashPoint("protected-write-flushed");
    if (!atomicPublish(temp, target)) return abandonTemporary(temp);
    return true;
}

// The result is always false, so a caller can clean up and report failure in one return statement.
bool abandonTemporary(const std::u16string& temporary) {
    const p::DWORD code = p::GetLastError();
    p::DeleteFileW(temporary.c_str());
    p::SetLastError(code);
    return false;
}

bool writeTemporaryAndClose(p::HANDLE file, std::string_view bytes, const std::u16string& temporary) {
    // Takes INVALID_HANDLE_VALUE when there is no handle left to close. The handle must be closed
    // before the deletion, since it was opened without sharing.
    auto abandon = [&temporary](p::HANDLE open) {
        if (open != p::INVALID_HANDLE_VALUE) {
            const p::DWORD code = p::GetLastError();
            p::CloseHandle(open);
            p::SetLastError(code);
        }
        return abandonTemporary(temporary);
    };
    // WriteFile takes a 32-bit count. Without this check the cast would shorten the length, for
    // example 4294967301 to 5.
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
    // Flushing has to come before the rename, or a crash could leave the target's name on content
    // that never reached the disk.
    if (!p::FlushFileBuffers(file)) return abandon(file);
    // After a failed close the handle is not closed a second time; only the temporary is removed.
    if (!p::CloseHandle(file)) return abandon(p::INVALID_HANDLE_VALUE);
    return true;
}

// Renames over the target, waiting out contention. On failure the temporary stays in place and the
// caller has to remove it, as atomicWriteProtected does.
bool atomicPublish(std::u16string_view tempPath, std::u16string_view target) {
    const std::u16string from = text(tempPath);
    const std::u16string to = text(target);
    p::DWORD error = 0;
    for (int attempt = 0; attempt < kContendedAttempts; ++attempt) {
        if (p::MoveFileExW(from.c_str(), to.c_str(), p::MOVEFILE_REPLACE_EXISTING | p::MOVEFILE_WRITE_THROUGH)) return true;
        error = p::GetLastError();
        if (!isContentionError(error)) break;
        if (attempt + 1 < kContendedAttempts) p::Sleep(kContendedRetryMs);
    }
    logLine(u"atomic publish failed: \"%s\" -> \"%s\" (error 0x%08lX)", from.c_str(), to.c_str(), error);
    p::SetLastError(error);
    return false;
}

// Without the replace flag an existing destination makes each attempt fail, so that case too runs
// through all 40 attempts before false is returned.
bool moveWithRetry(std::u16string_view source, std::u16string_view destination) {
    const std::u16string from = text(source);
    const std::u16string to = text(destination);
    p::DWORD error = 0;
    for (int attempt = 0; attempt < kContendedAttempts; ++attempt) {
        if (p::MoveFileExW(from.c_str(), to.c_str(), p::MOVEFILE_WRITE_THROUGH)) return true;
        error = p::GetLastError();
        if (attempt + 1 < kContendedAttempts) p::Sleep(kContendedRetryMs);
    }
    logLine(u"move failed: \"%s\" -> \"%s\" (error 0x%08lX after %d attempts)", from.c_str(), to.c_str(), error,
            kContendedAttempts);
    return false;
}

// The caller owns the returned handle and must close it. On failure the last error is that of the
// final attempt, restored after logging.
p::HANDLE openWithContentionRetry(std::u16string_view path, p::DWORD desiredAccess, p::DWORD shareMode,
                                  p::DWORD creationDisposition, p::DWORD flagsAndAttributes,
                                  p::SECURITY_ATTRIBUTES* securityAttributes) {
    const std::u16string name = text(path);
    p::DWORD error = 0;
    for (int attempt = 0; attempt < kContendedAttempts; ++attempt) {
        p::HANDLE file = p::CreateFileW(name.c_str(), desiredAccess, shareMode, securityAttributes, creationDisposition,
                                        flagsAndAttributes, nullptr);
        if (file != p::INVALID_HANDLE_VALUE) {
            if (attempt > 0) logLine(u"opened \"%s\" after %d contended attempt(s)", name.c_str(), attempt);
            return file;
        }
        error = p::GetLastError();
        if (!isContentionError(error)) break;
        if (attempt + 1 < kContendedAttempts) p::Sleep(kContendedRetryMs);
    }
    logLine(u"open failed: \"%s\" (error 0x%08lX)", name.c_str(), error);
    p::SetLastError(error);
    return p::INVALID_HANDLE_VALUE;
}

bool grantsAuthenticatedUsersRead(void* securityDescriptor) {
    if (securityDescriptor == nullptr) return false;
    p::BOOL present = p::FALSE;
    p::BOOL defaulted = p::FALSE;
    p::ACL* dacl = nullptr;
    // A descriptor with no DACL, or with a null one, holds no entry to find and so gives false.
    if (!p::GetSecurityDescriptorDacl(securityDescriptor, &present, &dacl, &defaulted) || !present || dacl == nullptr)
        return false;
    p::BYTE sid[p::SECURITY_MAX_SID_SIZE];
    p::DWORD sidSize = sizeof sid;
    if (!p::CreateWellKnownSid(p::WinAuthenticatedUserSid, nullptr, sid, &sidSize)) return false;
    for (p::DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!p::GetAce(dacl, i, &entry) || entry == nullptr) return false;
        const auto* ace = static_cast<const p::ACCESS_ALLOWED_ACE*>(entry);
        // Deny entries are passed over, not weighed: the answer is about one entry being there,
        // not about effective access.
        if (ace->Header.AceType != p::ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* aceSid = const_cast<p::DWORD*>(&ace->SidStart);
        // One entry must carry the whole read mask; the bits of two partial entries are not added
        // together.
        if (p::EqualSid(aceSid, sid) && (ace->Mask & p::FILE_GENERIC_READ) == p::FILE_GENERIC_READ) return true;
    }
    return false;
}

}  // namespace kova::updater
