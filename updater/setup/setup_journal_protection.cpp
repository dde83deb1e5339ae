// protect-setup-journal and the settling of an interrupted publication: Setup's temporary
// journal is opened without sharing, checked by handle, re-described and moved over the journal.
#include <string>
#include <vector>

#include "common/maintenance_lease.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/files/nt_files.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/security/security.h"
#include "updater/log/updater_log.h"
#include "updater/privileged_input/privileged_input.h"
#include "updater/process/process_identity.h"
#include "updater/setup/setup_journal.h"
#include "updater/state/protected_write.h"
#include "updater/trust/install_paths.h"
#include "updater/trust/install_trust.h"
#include "updater/recovery/file_tree.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

constexpr p::DWORD kProtectAccess = 0xE0083;     // WRITE_OWNER, WRITE_DAC, READ_CONTROL, read attributes, write and read data
constexpr p::DWORD kProtectFlags = 0x80200080u;  // write-through, the name itself, normal
constexpr p::DWORD kReconcileAccess = 0x20081;   // READ_CONTROL, read attributes, read data
constexpr p::DWORD kReconcileFlags = 0x08200080u;
// Counted in UTF-16 units and large enough for the longest extended-length path, so a result that
// does not fit is a failure and not a reason to retry with more room.
constexpr p::DWORD kFinalPathUnits = 32768;

// Sole owner of a kernel handle; copying is deleted because two owners would close the same handle
// twice.
struct Handle {
    p::HANDLE value = p::INVALID_HANDLE_VALUE;
    explicit Handle(p::HANDLE h) : value(h) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Both values mean "no handle": file opens report failure with INVALID_HANDLE_VALUE, other
    // calls with null.
    bool valid() const { return value != p::INVALID_HANDLE_VALUE && value != nullptr; }
    void close() {
        if (valid()) p::CloseHandle(value);
        // The reset lets protectSetupJournal and reconcileSetupTemp close early without the
        // destructor closing again.
        value = p::INVALID_HANDLE_VALUE;
    }
};

// Owns a descriptor that the security API allocated with LocalAlloc. Owner and DACL pointers taken
// from the descriptor point into this block, so it must outlive their use.
struct LocalMemory {
    void* value = nullptr;
    ~LocalMemory() {
        if (value) p::LocalFree(value);
    }
};


// Steps shared by both openers: a regular file of a bounded size whose final name is the one
// it was opened by.
enum class HandleCheck { Ok, Shape, PathUnavailable, PathDiffers };

// Judges the open file by its handle, so the answer concerns the very object that is read
// afterwards, whatever happens to the name. `size` is set only once the shape has passed, and
// never exceeds kSetupJournalLimit.
HandleCheck checkTempHandle(p::HANDLE file, const std::u16string& expected, bool allowEmpty, std::uint64_t& size) {
    p::FILE_ATTRIBUTE_TAG_INFO tag{};
    p::LARGE_INTEGER length{};
    // Without allowEmpty, 1 to 16384 bytes pass while 0 and 16385 give Shape; with it, 0 passes
    // too.
    if (!p::GetFileInformationByHandleEx(file, p::FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & (p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        !p::GetFileSizeEx(file, &length) || length.QuadPart < (allowEmpty ? 0 : 1) ||
        length.QuadPart > static_cast<long long>(kSetupJournalLimit))
        return HandleCheck::Shape;
    size = static_cast<std::uint64_t>(length.QuadPart);
    std::vector<char16_t> buffer(kFinalPathUnits);
    const p::DWORD units = p::GetFinalPathNameByHandleW(file, reinterpret_cast<p::LPWSTR>(buffer.data()), kFinalPathUnits,
                                                        p::VOLUME_NAME_DOS);  // normalized, DOS volume name
    // On success the call returns the length without the terminator; when the buffer is too small
    // it returns the size needed. A value at or above the capacity therefore means the buffer
    // holds no usable path.
    if (units == 0 || units >= kFinalPathUnits) return HandleCheck::PathUnavailable;
    std::u16string final(buffer.data(), units);
    // The API answers in the form \\?\C:\dir\file, while the expected path is built from the
    // install folder without that prefix. Dropping the four characters leaves C:\dir\file to
    // compare.
    if (final.rfind(u"\\\\?\\", 0) == 0) final.erase(0, 4);
    final = trimTrailingSeparators(final);
    // A difference means that some folder on the way was redirected, or that the caller spelled
    // the install path in another form, such as a short name.
    return equalsIgnoringCase(final, expected) ? HandleCheck::Ok : HandleCheck::PathDiffers;
}

// Reads from the handle's current position, so it works once on a freshly opened file. A short
// read is a failure, and the narrowing to DWORD loses nothing because checkTempHandle has bounded
// the size.
bool readWhole(p::HANDLE file, std::uint64_t size, std::string& text) {
    text.assign(static_cast<std::size_t>(size), '\0');
    if (size == 0) return true;
    p::DWORD read = 0;
    return p::ReadFile(file, text.data(), static_cast<p::DWORD>(size), &read, nullptr) && read == size;
}

// Owner and DACL are requested together, but their separate pointers are dropped: they lie inside
// the returned descriptor, which isProtectedJournalDescriptor takes apart itself.
bool descriptorOfHandle(p::HANDLE file, LocalMemory& descriptor) {
    p::PSID owner = nullptr;
    p::ACL* dacl = nullptr;
    return p::GetSecurityInfo(file, p::SE_FILE_OBJECT, p::OWNER_SECURITY_INFORMATION | p::DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor.value) == p::ERROR_SUCCESS;
}

// Windows lets a caller assign an owner outside its own token's eligible SIDs only with this
// privilege, and protectSetupJournal sets the owner to Administrators. The privilege stays enabled
// for the process after the return.
bool enableRestorePrivilege() {
    p::HANDLE token = nullptr;
    if (!p::OpenProcessToken(p::GetCurrentProcess(), p::TOKEN_ADJUST_PRIVILEGES | p::TOKEN_QUERY, &token)) return false;
    p::TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = p::SE_PRIVILEGE_ENABLED;
    bool ok = p::LookupPrivilegeValueW(nullptr, p::SE_RESTORE_NAME, &privileges.Privileges[0].Luid) != 0;
    if (ok) {
        // AdjustTokenPrivileges also reports success when the token lacks the privilege; only the
        // last error, ERROR_NOT_ALL_ASSIGNED, tells. It must be read before any other call can
        // replace it.
        ok = p::AdjustTokenPrivileges(token, p::FALSE, &privileges, sizeof privileges, nullptr, nullptr) != 0 &&
             p::GetLastError() == p::ERROR_SUCCESS;
    }
    p::CloseHandle(token);
    return ok;
}

bool publishTemp(const std::u16string& temp, const std::u16string& journal) { return atomicPublish(temp, journal); }

// 7a of the owner test: whether the marker's owner is provably gone.
bool markerOwnerDead(std::u16string_view installDir) {
    MaintenanceLease lease;
    // Without a readable, valid marker nobody is known to be gone, so the answer is false.
    if (!readMaintenanceMarker(std::u16string(installDir), lease) || !lease.valid) return false;
    // Process ids 0 and 4 belong to the idle and System processes, which cannot have been an
    // installer.
    if (lease.ownerPid == 0 || lease.ownerPid == 4) return false;
    const p::HANDLE process =
        p::OpenProcess(p::SYNCHRONIZE | p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, lease.ownerPid);
    // ERROR_INVALID_PARAMETER means that no process has this id. Another error, such as access
    // denied, proves nothing about the owner's death and gives false.
    if (process == nullptr) return p::GetLastError() == p::ERROR_INVALID_PARAMETER;
    // A process object is signalled once the process has exited, and it can still be opened while
    // somebody holds a handle to it.
    bool dead = p::WaitForSingleObject(process, 0) == p::WAIT_OBJECT_0;
    std::uint64_t created = 0;
    // Windows reuses process ids. If the lease says 4120 started at 500 and today's 4120 was
    // created at 700, the owner is gone and a stranger has its number. A lease without a start
    // time skips this test.
    if (!dead && lease.ownerStartTime != 0 && processCreationTime(process, created) && created != lease.ownerStartTime)
        dead = true;
    p::CloseHandle(process);
    return dead;
}

// 7b: the scratch's live owner is this helper's own parent with the lease's exact identity.
bool releasedByLiveOwner(std::u16string_view installDir) {
    MaintenanceLease lease;
    // Stricter than markerOwnerDead: the start time is required here, because a matching id alone
    // could belong to a later process.
    if (!readMaintenanceMarker(std::u16string(installDir), lease) || !lease.valid || lease.mode != LeaseMode::Installer ||
        lease.ownerPid == 0 || lease.ownerPid == 4 || lease.ownerStartTime == 0)
        return false;
    const p::DWORD parent = parentProcessId();
    if (parent == 0 || parent != lease.ownerPid) return false;
    const p::HANDLE process = p::OpenProcess(p::SYNCHRONIZE | p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, parent);
    if (process == nullptr) return false;
    std::uint64_t created = 0;
    // A zero wait that times out means the process has not exited; a failed wait is not taken for
    // running.
    const bool running = p::WaitForSingleObject(process, 0) == p::WAIT_TIMEOUT;
    const bool timed = processCreationTime(process, created) && created != 0;
    p::CloseHandle(process);
    // Id, start time and liveness must all agree. With the lease at 4120 and 500, a parent 4120
    // created at 700 is refused.
    return running && timed && created == lease.ownerStartTime;
}

// Succeeds when the name is absent afterwards, so a file that had already gone is no failure.
bool deleteIfPresent(const std::u16string& path) {
    if (p::DeleteFileW(path.c_str())) return true;
    const p::DWORD error = p::GetLastError();
    return error == p::ERROR_FILE_NOT_FOUND || error == p::ERROR_PATH_NOT_FOUND;
}

// The folder must resolve to its own spelling, apart from case. A refusal by
// canonicalDirectoryPath counts the same as a redirection.
bool sameCanonicalFolder(const std::u16string& folder) {
    std::u16string canonical;
    return pi::canonicalDirectoryPath(folder, canonical) && equalsIgnoringCase(canonical, folder);
}

}  // namespace

bool isProtectedJournalDescriptor(void* descriptor) {
    p::SECURITY_DESCRIPTOR_CONTROL control = 0;
    p::DWORD revision = 0;
    // Without the protected bit, the parent folder's inheritable entries could be merged into this
    // DACL later, so its present entries would settle nothing.
    if (!descriptor || !p::GetSecurityDescriptorControl(descriptor, &control, &revision) ||
        (control & p::SE_DACL_PROTECTED) == 0)
        return false;
    p::PSID owner = nullptr;
    p::BOOL defaulted = p::FALSE;
    if (!p::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || !owner ||
        classifyTrustedPrincipal(owner, 0) != AclVerdict::Trusted)
        return false;
    p::BOOL present = p::FALSE;
    p::ACL* dacl = nullptr;
    // A DACL that is present but null grants everyone full access, so it is refused like a missing
    // one.
    if (!p::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || !dacl || !p::IsValidAcl(dacl))
        return false;
    for (p::DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!p::GetAce(dacl, i, &entry)) return false;
        const auto* ace = static_cast<const p::ACCESS_ALLOWED_ACE*>(entry);
        // Entries without any write-type right are skipped whoever they name. Mask follows the
        // header in every entry layout the loop tests for, so it can be read before the type is
        // known.
        if ((ace->Mask & kWriteTypeRights) == 0) continue;
        const p::BYTE type = ace->Header.AceType;
        if (type == p::ACCESS_ALLOWED_ACE_TYPE) {
            // One entry that gives a write right to an untrusted principal is enough to refuse the
            // whole descriptor.
            if (classifyTrustedPrincipal(const_cast<p::DWORD*>(&ace->SidStart), ace->Header.AceFlags) != AclVerdict::Trusted)
                return false;
        } else if (type == p::ACCESS_ALLOWED_COMPOUND_ACE_TYPE || type == p::ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
                   type == p::ACCESS_ALLOWED_CALLBACK_ACE_TYPE || type == p::ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE) {
            // Further allow entries may keep the SID at another offset or depend on a condition,
            // so they are refused and not interpreted. Deny entries fall through, since they grant
            // nothing.
            return false;
        }
    }
    return grantsAuthenticatedUsersRead(descriptor);
}

// The tests run from the helper's own identity to the folders it would touch, and the first
// failure logs its reason and ends the check. Nothing is changed here.
bool checkSetupJournalAuthority(std::u16string_view installDir) {
    const std::u16string folder(installDir);
    if (!isSetupMaintenanceCopy(folder)) {
        logLine(u"setup journal authority refused: this helper is not the expected \"%s\\.kova-setup-maintenance\\kova_updater.exe\"",
                folder.c_str());
        return false;
    }
    if (!holdsInstallerLease(folder)) {
        logLine(u"setup journal authority refused: no readable installer-mode maintenance marker in \"%s\"", folder.c_str());
        return false;
    }
    const std::u16string registered = readRegisteredInstallLocation();
    // A registered location must match exactly, and Program Files counts only when none is
    // registered. With D:\Apps\A registered, C:\Program Files\A is refused even though it lies
    // under Program Files.
    if (registered.empty() ? !isUnderProgramFiles(folder) : !equalsIgnoringCase(registered, folder)) {
        logLine(u"setup journal authority refused: \"%s\" is not the registered install location (\"%s\")", folder.c_str(),
                registered.empty() ? u"<unregistered>" : registered.c_str());
        return false;
    }
    if (!sameCanonicalFolder(folder)) {
        logLine(u"setup journal authority refused: the install directory is redirected or not administrator-only writable");
        return false;
    }
    if (!sameCanonicalFolder(setupBackupDirPath(folder))) {
        logLine(u"setup journal authority refused: the Setup backup directory is missing, redirected, or not "
                u"administrator-only writable");
        return false;
    }
    return true;
}

bool protectSetupJournal(std::u16string_view installDir) {
    const std::u16string temp = setupJournalTempPath(installDir);
    const std::u16string journal = setupJournalPath(installDir);
    // Share mode 0 keeps others from opening the file for reading, writing or deletion while this
    // handle lives, so the text validated below is the text that gets protected. An existing
    // handle with such access makes the open fail instead.
    Handle file(openWithContentionRetry(temp, kProtectAccess, 0, p::OPEN_EXISTING, kProtectFlags, nullptr));
    if (!file.valid()) {
        logLine(u"setup journal protection could not open the derived temp file");
        return false;
    }
    std::uint64_t size = 0;
    // An empty file is refused here, unlike in reconcileSetupTemp, because publication needs a
    // complete journal.
    switch (checkTempHandle(file.value, temp, false, size)) {
        case HandleCheck::Ok:
            break;
        case HandleCheck::Shape:
            logLine(u"setup journal temp file is redirected, non-regular, or oversized");
            return false;
        case HandleCheck::PathUnavailable:
            return false;
        case HandleCheck::PathDiffers:
            logLine(u"setup journal temp final path does not match its derived path");
            return false;
    }
    std::string text;
    SetupJournal parsed;
    // Content is validated before the descriptor changes, since reconcileSetupTemp later takes a
    // protected temporary journal as a candidate for promotion.
    if (!readWhole(file.value, size, text) || !readSetupJournal(text, parsed)) {
        logLine(u"setup journal temp JSON failed strict transaction validation");
        return false;
    }
    LocalMemory wanted;
    if (!p::ConvertStringSecurityDescriptorToSecurityDescriptorW(kSetupJournalSddl, p::SDDL_REVISION_1, &wanted.value, nullptr))
        return false;
    p::PSID owner = nullptr;
    p::ACL* dacl = nullptr;
    p::BOOL defaulted = p::FALSE, present = p::FALSE;
    // Both pointers lead into `wanted`, which must stay alive until SetSecurityInfo has returned.
    if (!p::GetSecurityDescriptorOwner(wanted.value, &owner, &defaulted) || !owner ||
        !p::GetSecurityDescriptorDacl(wanted.value, &present, &dacl, &defaulted) || !present || !dacl)
        return false;
    if (!enableRestorePrivilege()) return false;
    // The protected flag has to be passed separately: SetSecurityInfo receives a bare ACL, which
    // does not carry the "P" of the SDDL string.
    const p::DWORD set = p::SetSecurityInfo(file.value, p::SE_FILE_OBJECT,
                                            p::OWNER_SECURITY_INFORMATION | p::DACL_SECURITY_INFORMATION |
                                                p::PROTECTED_DACL_SECURITY_INFORMATION,
                                            owner, nullptr, dacl, nullptr);
    // The flush comes before the rename, so the journal's name is not given to a file whose data
    // is still only in the cache.
    if (set != p::ERROR_SUCCESS || !p::FlushFileBuffers(file.value)) {
        logLine(u"setup journal temp owner/DACL publication failed (0x%08lX)",
                set != p::ERROR_SUCCESS ? set : p::GetLastError());
        return false;
    }
    LocalMemory readBack;
    // The descriptor is read back from the handle and put through the same test that recovery
    // applies, so a file published here is one that reconcileSetupTemp would recognise.
    if (!descriptorOfHandle(file.value, readBack) || !isProtectedJournalDescriptor(readBack.value)) {
        logLine(u"setup journal temp security descriptor did not verify");
        return false;
    }
    // The handle must go first: it shares nothing, so moving the file by name would meet a sharing
    // violation.
    file.close();
    if (!publishTemp(temp, journal)) {
        logLine(u"setup journal protected temp could not be atomically published (0x%08lX)", p::GetLastError());
        return false;
    }
    // Success needs both halves of the move: the temporary name gone and the journal's name
    // present.
    if (pathExists(temp) || !pathExists(journal)) {
        logLine(u"setup journal atomic publication did not reach a stable name");
        return false;
    }
    return true;
}

// The descriptor decides the branch. A protected temporary journal is promoted, an unprotected one
// gives way to a verified journal, and one standing alone is deleted only if its owner is dead or
// has released it and nothing else was changed. Whatever fits none of these stays in place as
// ambiguous.
SetupTempResult reconcileSetupTemp(std::u16string_view installDir) {
    const std::u16string temp = setupJournalTempPath(installDir);
    const std::u16string journal = setupJournalPath(installDir);
    if (!pathExists(temp)) return kSetupTempNone;
    Handle file(openWithContentionRetry(temp, kReconcileAccess, 0, p::OPEN_EXISTING, kReconcileFlags, nullptr));
    if (!file.valid()) {
        logLine(u"Setup temp reconciliation could not open the scratch journal");
        return kSetupTempAmbiguous;
    }
    std::uint64_t size = 0;
    // Zero bytes are accepted because a run can die between creating the file and filling it. Such
    // a file can still be discarded, but never promoted, as the strict reader refuses empty text.
    if (checkTempHandle(file.value, temp, true, size) != HandleCheck::Ok) return kSetupTempAmbiguous;
    std::string text;
    SetupJournal parsed;
    const bool validContent = readWhole(file.value, size, text) && readSetupJournal(text, parsed);
    LocalMemory descriptor;
    const bool protectedTemp = descriptorOfHandle(file.value, descriptor) && isProtectedJournalDescriptor(descriptor.value);
    // All facts needed from the handle are gathered by now, and the move and the deletion below
    // could not succeed while it is open without sharing.
    file.close();
    const bool journalExists = pathExists(journal);

    if (protectedTemp) {
        // The operands run in order: bad content stops before the move, and the journal is
        // verified under its final name. If that last check fails, the result is ambiguous
        // although the temporary name has already gone.
        if (validContent && publishTemp(temp, journal) && verifyProtectedSetupJournal(installDir)) {
            logLine(u"promoted protected Setup transaction temp after interrupted publication");
            return kSetupTempResolved;
        }
        logLine(u"protected Setup temp could not be promoted safely");
        return kSetupTempAmbiguous;
    }
    if (journalExists) {
        // The unprotected text is not used even if it parsed. The journal is verified before the
        // deletion, so the temporary file is kept whenever the journal cannot be relied on.
        if (verifyProtectedSetupJournal(installDir) && deleteIfPresent(temp)) {
            logLine(u"discarded untrusted Setup temp; retained protected final journal");
            return kSetupTempResolved;
        }
        return kSetupTempAmbiguous;
    }
    const bool dead = markerOwnerDead(installDir);
    // Asked only if the owner is not proven dead; a live owner counts as releasing the scratch
    // when it is the very process that started this helper.
    const bool released = !dead && releasedByLiveOwner(installDir);
    // With only .transaction.json.tmp in the backup and no driver or update state, the file is
    // deleted. If a folder such as ui is there as well, copying may have begun, so everything
    // stays.
    if ((dead || released) && isSetupScratchMutationFree(installDir) && deleteIfPresent(temp)) {
        logLine(u"discarded mutation-free untrusted Setup scratch (%s)", dead ? u"owner died" : u"released by its own live owner");
        return kSetupTempScratchDiscarded;
    }
    logLine(u"untrusted Setup temp is not provably mutation-free; staying offline");
    return kSetupTempAmbiguous;
}

}  // namespace kova::updater
