// Who may change an opened object: its owner and the write-granting entries of its DACL.
#include "privileged_input.h"

namespace kova::privileged_input {

namespace p = kova::platform;

namespace {

// Judges an open handle by its security descriptor: the owner must be an accepted principal, the
// DACL must be real, and entries sharing a bit with this mask must name accepted principals.
// HandleSecurity reads owner and DACL once, then one of two walks inspects the entries: the strict
// one accepts SYSTEM and Administrators and demands a protected DACL, the wider one also accepts
// the service SID below. A failed query counts as a refusal. For example, 0x1200A1 shares no bit
// with the mask, while 0x1F01FF shares 0xD0156.
constexpr p::DWORD kWriteRights = 0x520D0156u;
constexpr char16_t kTrustedInstaller[] = u"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// EqualSid needs valid SIDs, so callers check `sid` with IsValidSid first. If the reference SID
// cannot be built, the answer is no match.
bool isWellKnown(p::PSID sid, p::WELL_KNOWN_SID_TYPE type) {
    alignas(4) p::BYTE buffer[p::SECURITY_MAX_SID_SIZE];
    p::DWORD size = sizeof buffer;
    return p::CreateWellKnownSid(type, nullptr, buffer, &size) && p::EqualSid(sid, buffer);
}

bool isSystemOrAdministrators(p::PSID sid) {
    return p::IsValidSid(sid) && (isWellKnown(sid, p::WinLocalSystemSid) || isWellKnown(sid, p::WinBuiltinAdministratorsSid));
}

// The SID lies inside the entry, so the pointer lives only as long as the descriptor. Object
// entries can hold GUIDs before their SID and do not fit this layout.
p::PSID aceSid(void* ace) { return &static_cast<p::ACCESS_ALLOWED_ACE*>(ace)->SidStart; }

// The owner and DACL of a handle; the descriptor freed on scope exit.
struct HandleSecurity {
    p::PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Owner and DACL point into `descriptor`; they are not freed separately.
    p::PSID owner = nullptr;
    p::ACL* dacl = nullptr;
    bool read = false;

    explicit HandleSecurity(HANDLE handle) {
        const p::DWORD result =
            p::GetSecurityInfo(handle, p::SE_FILE_OBJECT, p::OWNER_SECURITY_INFORMATION | p::DACL_SECURITY_INFORMATION,
                               &owner, nullptr, &dacl, nullptr, &descriptor);
        read = result == p::ERROR_SUCCESS && descriptor != nullptr;
    }
    ~HandleSecurity() {
        if (descriptor) p::LocalFree(descriptor);
    }
    HandleSecurity(const HandleSecurity&) = delete;
    HandleSecurity& operator=(const HandleSecurity&) = delete;

    // A present, non-null, valid DACL.
    bool daclUsable() const {
        // A null DACL grants everyone full access, so it is refused; an empty one grants nothing
        // and passes. Call this only once `read` is true.
        p::BOOL present = p::FALSE, defaulted = p::FALSE;
        p::ACL* list = nullptr;
        return p::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) && present && list != nullptr &&
               p::IsValidAcl(list);
    }
};

bool adminOwnedProtected(HANDLE handle) {
    HandleSecurity security(handle);
    if (!security.read || !isSystemOrAdministrators(security.owner) || !security.daclUsable()) return false;
    p::SECURITY_DESCRIPTOR_CONTROL control = 0;
    p::DWORD revision = 0;
    // Without the protected flag, entries inherited from the parent folder could add writers
    // later.
    if (!p::GetSecurityDescriptorControl(security.descriptor, &control, &revision) ||
        (control & p::SE_DACL_PROTECTED) == 0)
        return false;
    for (p::DWORD i = 0; i < security.dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!p::GetAce(security.dacl, i, &ace) || ace == nullptr) return false;
        const auto* header = static_cast<const p::ACE_HEADER*>(ace);
        // Deny and audit entries grant nothing and pass; other types are refused outright, even
        // without a write bit.
        if (header->AceType != p::ACCESS_ALLOWED_ACE_TYPE && header->AceType != p::ACCESS_DENIED_ACE_TYPE &&
            header->AceType != p::SYSTEM_AUDIT_ACE_TYPE)
            return false;
        if (header->AceType == p::ACCESS_ALLOWED_ACE_TYPE &&
            (static_cast<p::ACCESS_ALLOWED_ACE*>(ace)->Mask & kWriteRights) != 0 &&
            !isSystemOrAdministrators(aceSid(ace)))
            return false;
    }
    return true;
}

}  // namespace

bool isTrustedPrincipal(p::PSID sid) {
    if (!p::IsValidSid(sid)) return false;
    if (isSystemOrAdministrators(sid)) return true;
    p::PSID installer = nullptr;
    if (!p::ConvertStringSidToSidW(kTrustedInstaller, &installer)) return false;
    // The comparison is kept before its SID is freed.
    const bool same = p::EqualSid(sid, installer) != p::FALSE;
    p::LocalFree(installer);
    return same;
}

bool isAdminOwnedProtected(HANDLE handle) {
    if (adminOwnedProtected(handle)) return true;
    // Replaces whatever error the failing step left, so callers see one code for each refusal.
    p::SetLastError(p::ERROR_ACCESS_DENIED);
    return false;
}

bool hasOnlyTrustedWriters(HANDLE handle) {
    // Sets no error: the calls below may, so the caller's is put back.
    struct KeepError {
        p::DWORD error = p::GetLastError();
        ~KeepError() { p::SetLastError(error); }
    } keep;
    // Declared after `keep`, so its LocalFree runs before the caller's error is restored.
    HandleSecurity security(handle);
    if (!security.read || !isTrustedPrincipal(security.owner) || !security.daclUsable()) return false;
    for (p::DWORD i = 0; i < security.dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!p::GetAce(security.dacl, i, &ace) || ace == nullptr) return false;
        const auto* header = static_cast<const p::ACE_HEADER*>(ace);
        const bool writes = (static_cast<p::ACCESS_ALLOWED_ACE*>(ace)->Mask & kWriteRights) != 0;
        if (!writes) continue;
        switch (header->AceType) {
            case p::ACCESS_ALLOWED_ACE_TYPE:
            case p::ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
                const p::PSID sid = aceSid(ace);
                // An inherit-only CREATOR OWNER entry does not apply to this object; other
                // inherit-only writers still cause a refusal.
                const bool creatorOwner = (header->AceFlags & p::INHERIT_ONLY_ACE) != 0 && p::IsValidSid(sid) &&
                                          isWellKnown(sid, p::WinCreatorOwnerSid);
                if (!isTrustedPrincipal(sid) && !creatorOwner) return false;
                break;
            }
            case p::ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
            case p::ACCESS_ALLOWED_OBJECT_ACE_TYPE:
            // These layouts do not keep a single SID at SidStart, so a write grant in them is
            // refused unread.
            case p::ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: return false;
            default: break;
        }
    }
    return true;
}

}  // namespace kova::privileged_input
