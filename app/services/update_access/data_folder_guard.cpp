/*
 * Judges and repairs access lists so that LocalSystem can reach what lies in the data folder. Both
 * public functions reduce a list to AceSummary entries, matched against SIDs built once per
 * process. The repair prepares its replacement list first, then opens the folder and does its
 * checking, reading and writing on that one handle. The readability check goes by path name and
 * changes nothing.
 */
#include "app/services/update_access/data_folder_guard.h"

#include <cstring>
#include <string>

#include "app/services/drive_file.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/files/nt_files.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/security/security.h"

namespace p = kova::platform;
using p::BYTE;
using p::DWORD;
using p::HANDLE;
using p::LPWSTR;
using p::PSECURITY_DESCRIPTOR;
using p::ERROR_SUCCESS;

namespace {

constexpr std::uint32_t kFullAccess = 0x1F01FF;
// One of these bits is enough: 0x120089 passes by its lowest bit, 0x2 does not.
constexpr std::uint32_t kReadBits = 0x90000001;  // GENERIC_READ, GENERIC_ALL, FILE_READ_DATA

struct WellKnown {
    BYTE system[p::SECURITY_MAX_SID_SIZE] = {};
    BYTE administrators[p::SECURITY_MAX_SID_SIZE] = {};
    BYTE world[p::SECURITY_MAX_SID_SIZE] = {};
    BYTE authenticated[p::SECURITY_MAX_SID_SIZE] = {};
    bool ok = false;

    // The chain stops at the first SID that cannot be made, so `ok` means all four are usable.
    WellKnown() {
        auto make = [](p::WELL_KNOWN_SID_TYPE type, BYTE* into) {
            DWORD size = p::SECURITY_MAX_SID_SIZE;
            return p::CreateWellKnownSid(type, nullptr, into, &size) != p::FALSE;
        };
        ok = make(p::WinLocalSystemSid, system) && make(p::WinBuiltinAdministratorsSid, administrators) &&
             make(p::WinWorldSid, world) && make(p::WinAuthenticatedUserSid, authenticated);
    }
};

const WellKnown& wellKnown() {
    static const WellKnown sids;
    return sids;
}

bool sidIs(p::PSID sid, const BYTE* known) { return p::EqualSid(sid, const_cast<BYTE*>(known)) != p::FALSE; }

// A null list and an empty one both give an empty result; a caller for whom they differ has to
// look at `dacl` itself.
std::vector<AceSummary> summarise(p::ACL* dacl) {
    std::vector<AceSummary> out;
    const WellKnown& sids = wellKnown();
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!p::GetAce(dacl, i, &raw)) break;
        AceSummary s;
        auto* header = static_cast<p::ACE_HEADER*>(raw);
        s.aceFlags = header->AceFlags;
        // The size is checked before the mask and SID are read. Entries of other types keep
        // `allowed` false, and both judgements skip them.
        if (header->AceType == p::ACCESS_ALLOWED_ACE_TYPE && header->AceSize >= sizeof(p::ACCESS_ALLOWED_ACE)) {
            auto* ace = static_cast<p::ACCESS_ALLOWED_ACE*>(raw);
            p::PSID sid = &ace->SidStart;
            s.allowed = true;
            s.mask = ace->Mask;
            if (sids.ok && p::IsValidSid(sid)) {
                s.forSystem = sidIs(sid, sids.system);
                s.forAdministrators = sidIs(sid, sids.administrators);
                s.forBroadGroup = sidIs(sid, sids.world) || sidIs(sid, sids.authenticated);
            }
        } else {
            // The mask follows the four-byte header; an entry under eight bytes has none, so
            // nothing is copied and the mask stays 0.
            std::memcpy(&s.mask, static_cast<BYTE*>(raw) + 4, header->AceSize >= 8 ? 4 : 0);
        }
        out.push_back(s);
    }
    return out;
}

bool inheritsFullAccess(const AceSummary& ace) {
    // Both inheritance bits are required, objects (1) and containers (2): flags 19 pass, flags 2
    // reach subfolders alone and fail. The mask needs GENERIC_ALL or every bit of full access.
    return ace.allowed && (ace.aceFlags & 3) == 3 &&
           ((ace.mask & p::GENERIC_ALL) != 0 || (ace.mask & kFullAccess) == kFullAccess);
}

// The user, LocalSystem and Administrators, each with inheritable full access.
struct RestoringAcl {
    p::ACL* acl = nullptr;
    // LocalFree takes null, so leaving before the list was built is fine.
    ~RestoringAcl() { p::LocalFree(acl); }
};

bool buildRestoringAcl(RestoringAcl& out) {
    HANDLE token = nullptr;
    if (!p::OpenProcessToken(p::GetCurrentProcess(), p::TOKEN_QUERY, &token)) return false;
    DWORD needed = 0;
    // Called without a buffer only to learn the size, so its failure is expected and the result
    // ignored.
    p::GetTokenInformation(token, p::TokenUser, nullptr, 0, &needed);
    if (needed < 16 || needed > 65536) {
        p::CloseHandle(token);
        return false;
    }
    // Eight-byte elements align the buffer for TOKEN_USER, and the size is rounded up: 44 bytes
    // take 6 elements. The user's SID lies inside this buffer, which must therefore live until the
    // list is built.
    std::vector<std::uint64_t> buffer((needed + 7) / 8);
    const bool read = p::GetTokenInformation(token, p::TokenUser, buffer.data(), needed, &needed) != p::FALSE;
    p::CloseHandle(token);
    if (!read) return false;
    auto* user = reinterpret_cast<p::TOKEN_USER*>(buffer.data());
    if (!p::IsValidSid(user->User.Sid)) return false;
    BYTE system[p::SECURITY_MAX_SID_SIZE];
    BYTE administrators[p::SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof system;
    if (!p::CreateWellKnownSid(p::WinLocalSystemSid, nullptr, system, &size)) return false;
    size = sizeof administrators;
    if (!p::CreateWellKnownSid(p::WinBuiltinAdministratorsSid, nullptr, administrators, &size)) return false;
    p::EXPLICIT_ACCESS_W entries[3] = {};
    p::PSID who[3] = {user->User.Sid, system, administrators};
    for (int i = 0; i < 3; ++i) {
        entries[i].grfAccessPermissions = kFullAccess;
        entries[i].grfAccessMode = p::SET_ACCESS;
        entries[i].grfInheritance = p::OBJECT_INHERIT_ACE | p::CONTAINER_INHERIT_ACE;
        entries[i].Trustee.TrusteeForm = p::TRUSTEE_IS_SID;
        entries[i].Trustee.TrusteeType = i == 0 ? p::TRUSTEE_IS_USER : p::TRUSTEE_IS_WELL_KNOWN_GROUP;
        entries[i].Trustee.ptstrName = static_cast<LPWSTR>(who[i]);
    }
    // With no old list passed in, the new one holds these three entries and nothing merged from
    // before.
    return p::SetEntriesInAclW(3, entries, nullptr, &out.acl) == ERROR_SUCCESS && out.acl;
}

}  // namespace

bool restoreDataDirectoryAccess(const juce::File& folder) {
    if (!folder.getFileName().equalsIgnoreCase("KOVA") || !folder.isDirectory()) return false;
    const std::u16string path = drivePathOf(folder);
    if (path.empty()) return false;
    // Built before the folder is opened, so a failure here answers false with the folder
    // unchanged.
    RestoringAcl restoring;
    if (!buildRestoringAcl(restoring)) return false;
    // Backup semantics are needed to open a directory at all. The reparse flag opens a link itself
    // instead of its target, which lets the attribute check below refuse it; isDirectory above may
    // have followed the link.
    HANDLE handle = p::CreateFileW(path.c_str(), p::READ_CONTROL | p::WRITE_DAC,
                                   p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, nullptr,
                                   p::OPEN_EXISTING, p::FILE_FLAG_BACKUP_SEMANTICS | p::FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr);
    if (handle == p::INVALID_HANDLE_VALUE) return false;
    struct Closer {
        HANDLE h;
        ~Closer() { p::CloseHandle(h); }
    } closer{handle};
    p::FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!p::GetFileInformationByHandleEx(handle, p::FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0 || (tag.FileAttributes & p::FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return false;
    // `dacl` points into `descriptor`, so only the descriptor is freed, and not before the list
    // has been summarised.
    p::ACL* dacl = nullptr;
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (p::GetSecurityInfo(handle, p::SE_FILE_OBJECT, p::DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                           &descriptor) != ERROR_SUCCESS ||
        !descriptor)
        return true;
    struct Freer {
        void* d;
        ~Freer() { p::LocalFree(d); }
    } freer{descriptor};
    p::SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!p::GetSecurityDescriptorControl(descriptor, &control, &revision)) return true;
    const std::vector<AceSummary> aces = summarise(dacl);
    // An unprotected list still receives its parent's entries and is left alone, whatever it
    // grants.
    if ((control & p::SE_DACL_PROTECTED) == 0) return true;
    bool system = false, administrators = false;
    // The two accounts may be served by different entries, but each needs one with inheritable
    // full access.
    for (const AceSummary& ace : aces) {
        if (!inheritsFullAccess(ace)) continue;
        system = system || ace.forSystem;
        administrators = administrators || ace.forAdministrators;
    }
    if (system && administrators) return true;
    // Unprotected, the parent's entries flow in again beside these.
    return p::SetSecurityInfo(handle, p::SE_FILE_OBJECT,
                              p::DACL_SECURITY_INFORMATION | p::UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, restoring.acl, nullptr) == ERROR_SUCCESS;
}

bool stagedUpdateReadableBySystem(const juce::File& path) {
    const std::u16string name = drivePathOf(path);
    if (name.empty()) return true;
    p::ACL* dacl = nullptr;
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (p::GetNamedSecurityInfoW(name.c_str(), p::SE_FILE_OBJECT, p::DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 &dacl, nullptr, &descriptor) != ERROR_SUCCESS ||
        !descriptor)
        return true;
    // The summaries are copies and outlive the descriptor freed next.
    const std::vector<AceSummary> aces = summarise(dacl);
    p::LocalFree(descriptor);
    // A null list grants everyone access, while an empty one grants nothing and falls through to
    // false.
    if (!dacl) return true;
    for (const AceSummary& ace : aces) {
        // An inherit-only entry affects children, not the object itself. The group entries count
        // because LocalSystem's token carries Administrators, Everyone and Authenticated Users.
        if (ace.allowed && (ace.aceFlags & p::INHERIT_ONLY_ACE) == 0 &&
            (ace.forSystem || ace.forAdministrators || ace.forBroadGroup) && (ace.mask & kReadBits) != 0)
            return true;
    }
    return false;
}
