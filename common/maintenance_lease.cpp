/*
 * Judges whether an installation is free, held or abandoned. evaluateMaintenance reads the marker,
 * passes its text through parseMaintenanceLease and asks whether the owner process still runs; the
 * search for an unfinished update comes last and can turn the result into Held. Doubt leans to
 * Held: an unreadable marker, an owner that cannot be queried and a journal whose permissions
 * cannot be read all count against Free. Nothing is cached or locked, so an answer is a snapshot
 * of the disk and the running processes.
 */
#include "common/maintenance_lease.h"

#include <vector>

#include "kova/platform/files/file_attributes.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_info.h"
#include "kova/platform/security/security.h"

namespace kova {

namespace p = kova::platform;

namespace {

constexpr p::DWORD kModuleBuffer = 32768;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kPathRoom = 32766;

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::u16string cutAtLastSeparator(const std::u16string& path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        if (isSeparator(path[i - 1])) return path.substr(0, i - 1);
    }
    return {};
}

bool hasSeparator(const std::u16string& path) {
    for (char16_t c : path) {
        if (isSeparator(c)) return true;
    }
    return false;
}

// Removes every trailing separator of `base` and appends one and `name`; false when
// the result would not fit the 32766-unit room.
bool joinInstallationPath(const std::u16string& base, const std::u16string& name, std::u16string& out) {
    std::u16string trimmed = base;
    while (!trimmed.empty() && isSeparator(trimmed.back())) trimmed.pop_back();
    // The size test comes first because the subtraction is unsigned and would wrap. With 32760
    // units in trimmed, 6 remain: a 5-unit name fits with its separator, a 6-unit name is refused.
    if (trimmed.empty() || trimmed.size() >= kPathRoom || kPathRoom - trimmed.size() < name.size() + 1) return false;
    out = trimmed + u"\\" + name;
    return true;
}

// The well-known identities, built once per check.
struct TrustedSids {
    std::vector<p::BYTE> system = std::vector<p::BYTE>(p::SECURITY_MAX_SID_SIZE);
    std::vector<p::BYTE> admins = std::vector<p::BYTE>(p::SECURITY_MAX_SID_SIZE);
    std::vector<p::BYTE> creatorOwner = std::vector<p::BYTE>(p::SECURITY_MAX_SID_SIZE);

    bool build() {
        // CreateWellKnownSid writes the used length back through its size argument, so each call
        // needs a variable of its own that still holds the full capacity.
        p::DWORD a = p::SECURITY_MAX_SID_SIZE, b = p::SECURITY_MAX_SID_SIZE, c = p::SECURITY_MAX_SID_SIZE;
        return p::CreateWellKnownSid(p::WinLocalSystemSid, nullptr, system.data(), &a) &&
               p::CreateWellKnownSid(p::WinBuiltinAdministratorsSid, nullptr, admins.data(), &b) &&
               p::CreateWellKnownSid(p::WinCreatorOwnerSid, nullptr, creatorOwner.data(), &c);
    }
};

}  // namespace

std::u16string maintenanceRootDirectory() {
    std::vector<char16_t> buffer(kModuleBuffer);
    const p::DWORD n = p::GetModuleFileNameW(nullptr, buffer.data(), kModuleBuffer);
    // GetModuleFileNameW returns the buffer size when the path was cut short, so a count that
    // reaches it is a failure.
    if (n == 0 || n >= kModuleBuffer) return {};
    std::u16string path(buffer.data(), n);
    if (!hasSeparator(path)) return {};
    std::u16string folder = cutAtLastSeparator(path);
    if (!hasSeparator(folder)) return {};
    return cutAtLastSeparator(folder);
}

std::u16string maintenanceMarkerPath(const std::u16string& root) {
    std::u16string base = root;
    // Drops one trailing separator at most, whereas joinInstallationPath strips them all.
    if (!base.empty() && isSeparator(base.back())) base.pop_back();
    return base + u"\\.kova-maintenance";
}

bool readSmallFile(const std::u16string& path, std::string& bytes) {
    bytes.clear();
    // Sharing write and delete access lets this open succeed beside a writer's handle and does not
    // stop others from replacing the file during the read.
    p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_READ,
                                    p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, nullptr,
                                    p::OPEN_EXISTING, p::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == p::INVALID_HANDLE_VALUE || file == nullptr) return false;
    bool ok = false;
    char chunk[kReadChunk];
    for (;;) {
        p::DWORD got = 0;
        if (!p::ReadFile(file, chunk, static_cast<p::DWORD>(sizeof chunk), &got, nullptr)) break;
        // A successful read of zero bytes is the end of the file, the one exit that counts as
        // success; the others discard what was gathered.
        if (got == 0) {
            ok = true;
            break;
        }
        // Only bytes actually read count: a file of exactly the limit is accepted.
        if (bytes.size() + got > kMaintenanceFileLimit) break;
        bytes.append(chunk, got);
    }
    p::CloseHandle(file);
    if (!ok) bytes.clear();
    return ok;
}

bool readMaintenanceMarker(const std::u16string& root, MaintenanceLease& lease) {
    lease = MaintenanceLease{};
    const std::u16string path = maintenanceMarkerPath(root);
    p::WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!p::GetFileAttributesExW(path.c_str(), p::GetFileExInfoStandard, &data)) {
        const p::DWORD error = p::GetLastError();
        if (error == p::ERROR_FILE_NOT_FOUND || error == p::ERROR_PATH_NOT_FOUND) return false;
        lease.present = true;  // an unreadable marker counts as present
        return true;
    }
    lease.present = true;
    if (data.dwFileAttributes & p::FILE_ATTRIBUTE_DIRECTORY) return true;
    std::string bytes;
    // A failed read or parse is not reported here: the lease stays present but not valid, which
    // evaluateMaintenance turns into a malformed, held marker.
    if (readSmallFile(path, bytes)) parseMaintenanceLease(bytes, lease);
    // Set again because parseMaintenanceLease resets the whole lease, present included.
    lease.present = true;
    if (lease.valid && lease.createdAt == 0) lease.createdAt = p::fileTimeValue(data.ftLastWriteTime);
    return true;
}

OwnerLiveness leaseOwnerLiveness(const MaintenanceLease& lease) {
    // Ids 0 and 4 are not looked up; the Unknown they yield ends as Held in evaluateMaintenance.
    if (!lease.valid || lease.ownerPid == 0 || lease.ownerPid == 4) return OwnerLiveness::Unknown;
    p::HANDLE process =
        p::OpenProcess(p::SYNCHRONIZE | p::PROCESS_QUERY_LIMITED_INFORMATION, p::FALSE, lease.ownerPid);
    if (!process) {
        // OpenProcess reports an invalid parameter for an id that no process has. Other errors,
        // such as denied access, do not prove the owner is gone.
        return p::GetLastError() == p::ERROR_INVALID_PARAMETER ? OwnerLiveness::Gone : OwnerLiveness::Unknown;
    }
    OwnerLiveness liveness = OwnerLiveness::Alive;
    // A process object can outlast its process while handles to it are open, so a successful open
    // is not enough; the object is signalled once the process has exited.
    if (p::WaitForSingleObject(process, 0) == p::WAIT_OBJECT_0) {
        liveness = OwnerLiveness::Gone;
    } else if (lease.ownerStartTime != 0) {
        p::FILETIME created{}, exited{}, kernel{}, user{};
        // When the times cannot be read the owner stays Alive, and a lease without a start time is
        // judged by the running id alone.
        if (p::GetProcessTimes(process, &created, &exited, &kernel, &user) &&
            p::fileTimeValue(created) != lease.ownerStartTime) {
            liveness = OwnerLiveness::Gone;  // the id belongs to another process now
        }
    }
    p::CloseHandle(process);
    return liveness;
}

AclVerdict classifyTrustedPrincipal(void* sid, p::DWORD aceFlags) {
    if (!sid || !p::IsValidSid(sid)) return AclVerdict::Undecided;
    TrustedSids known;
    if (!known.build()) return AclVerdict::Undecided;
    if (p::EqualSid(sid, known.system.data()) || p::EqualSid(sid, known.admins.data())) return AclVerdict::Trusted;
    // An inherit-only entry does not apply to the object that carries it, and creator-owner in it
    // is a placeholder replaced when a child inherits. Without that flag it is Untrusted, so it
    // never passes as an owner, which is checked with flags 0.
    if ((aceFlags & p::INHERIT_ONLY_ACE) != 0 && p::EqualSid(sid, known.creatorOwner.data())) {
        return AclVerdict::Trusted;
    }
    return AclVerdict::Untrusted;
}

// Trusted needs a trusted owner and no write-type grant to anyone else. The owner is judged first
// because an owner can rewrite the permissions. An empty list grants nothing and passes, unlike an
// absent one.
AclVerdict checkAdminOnlyWritable(const std::u16string& path) {
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    p::PSID owner = nullptr;
    p::ACL* dacl = nullptr;
    if (p::GetNamedSecurityInfoW(path.c_str(), p::SE_FILE_OBJECT,
                                 p::OWNER_SECURITY_INFORMATION | p::DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                 nullptr, &descriptor) != p::ERROR_SUCCESS) {
        return AclVerdict::Undecided;
    }
    AclVerdict verdict = AclVerdict::Trusted;
    p::BOOL defaulted = p::FALSE;
    p::BOOL daclPresent = p::FALSE;
    if (!p::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
        !p::GetSecurityDescriptorDacl(descriptor, &daclPresent, &dacl, &defaulted)) {
        verdict = AclVerdict::Undecided;
    } else if (!daclPresent || !dacl) {
        verdict = AclVerdict::Untrusted;  // everyone may write
    } else if ((verdict = classifyTrustedPrincipal(owner, 0)) == AclVerdict::Trusted) {
        if (!p::IsValidAcl(dacl)) {
            verdict = AclVerdict::Undecided;
        } else {
            // The first entry that is not Trusted ends the loop, so entry order decides between
            // Untrusted and Undecided when both occur.
            for (p::DWORD i = 0; i < dacl->AceCount && verdict == AclVerdict::Trusted; ++i) {
                void* ace = nullptr;
                if (!p::GetAce(dacl, i, &ace)) {
                    verdict = AclVerdict::Undecided;
                    break;
                }
                auto* allowed = static_cast<p::ACCESS_ALLOWED_ACE*>(ace);
                const bool writes = (allowed->Mask & kWriteTypeRights) != 0;
                switch (allowed->Header.AceType) {
                    case p::ACCESS_ALLOWED_ACE_TYPE:
                        // SidStart is the first part of a SID stored in place inside the entry, so
                        // its address serves as the SID pointer.
                        if (writes) verdict = classifyTrustedPrincipal(&allowed->SidStart, allowed->Header.AceFlags);
                        break;
                    case p::ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
                    case p::ACCESS_ALLOWED_OBJECT_ACE_TYPE:
                    case p::ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
                    case p::ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
                        // These types have another layout or carry a condition, so the SID is not
                        // read as for a plain entry; without write-type rights they do not matter.
                        if (writes) verdict = AclVerdict::Undecided;
                        break;
                    default: break;  // deny, audit and the rest grant nothing
                }
            }
        }
    }
    // owner, dacl and the entries point into this one block, so it is freed after the last use of
    // them.
    p::LocalFree(descriptor);
    return verdict;
}

bool readUpdateTransaction(const std::u16string& path, bool parse) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    if (attributes == p::INVALID_FILE_ATTRIBUTES) {
        const p::DWORD error = p::GetLastError();
        // Only a file known to be absent needs no attention; denied access and other errors do.
        return error != p::ERROR_FILE_NOT_FOUND && error != p::ERROR_PATH_NOT_FOUND;
    }
    if (attributes & (p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    switch (checkAdminOnlyWritable(path)) {
        case AclVerdict::Undecided: return true;
        case AclVerdict::Untrusted: return false;  // a non-administrator could have written it
        case AclVerdict::Trusted: break;
    }
    std::string bytes;
    if (!readSmallFile(path, bytes)) return true;
    // With parse false the content is not judged: a file that got this far needs attention by
    // existing. With parse true a finished journal is let through.
    return !(parse && parseUpdateTransaction(bytes));
}

int checkInterruptedUpdate(const std::u16string& root) {
    // The platform calls take the path through c_str() and would stop at an embedded null,
    // checking a different path from the one given.
    if (root.empty() || root.find(u'\0') != std::u16string::npos) return 1;
    std::u16string journal, backup, backupJournal;
    if (!joinInstallationPath(root, u".kova-update-transaction.json", journal) ||
        !joinInstallationPath(root, u".kova-setup-backup", backup) ||
        !joinInstallationPath(backup, u".transaction.json", backupJournal)) {
        return 1;
    }
    if (readUpdateTransaction(journal, true)) return 1;
    if (readUpdateTransaction(backupJournal, false)) return 1;
    // The suffix adds 4 units: the longest accepted path, 32762, grows to 32766, which is exactly
    // kPathRoom.
    if (backupJournal.size() >= 32763) return 1;
    if (readUpdateTransaction(backupJournal + u".tmp", false)) return 1;
    return 0;
}

MaintenanceVerdict evaluateMaintenance(const std::u16string& root) {
    MaintenanceVerdict verdict;
    // An empty root leaves state at Free with decided false, so decided has to be tested before
    // state is relied on.
    if (root.empty()) return verdict;
    verdict.decided = true;
    MaintenanceLease lease;
    if (readMaintenanceMarker(root, lease) && lease.present) {
        if (!lease.valid) {
            verdict.state = MaintenanceState::Held;
            verdict.malformed = true;
        } else {
            verdict.ownerPid = lease.ownerPid;
            // Only a proven Gone gives Abandoned; Unknown is treated like Alive.
            verdict.state =
                leaseOwnerLiveness(lease) == OwnerLiveness::Gone ? MaintenanceState::Abandoned : MaintenanceState::Held;
        }
    }
    // Overrides Free and Abandoned alike but leaves the other fields: a dead owner's marker beside
    // an unfinished journal gives Held with that owner's id.
    if (checkInterruptedUpdate(root) == 1) verdict.state = MaintenanceState::Held;
    return verdict;
}

}  // namespace kova
