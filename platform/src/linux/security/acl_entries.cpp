// SetEntriesInAclW over the Win32 ACL layout.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kova/platform/security/security.h"

namespace kova::platform {

namespace {

// One access entry taken apart, used both for those read from the old list and for the requested
// ones. The SID is a copy, so the list does not point into the caller's memory.
struct ExplicitEntry {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    std::vector<BYTE> sid;
};

constexpr BYTE kInherited = 0x10;

bool sameSid(const std::vector<BYTE>& a, const std::vector<BYTE>& b) { return a == b; }

}  // namespace

// Applies the requests in order to an in-memory list, then writes that out as a new ACL in a
// malloc block the caller releases. Errors are returned directly, not through SetLastError, and
// the old ACL is left unmodified.
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, ACL* oldAcl, ACL** newAcl) {
    if (!newAcl || (count > 0 && !entries) || count > 1024) return ERROR_INVALID_PARAMETER;
    *newAcl = nullptr;
    std::vector<ExplicitEntry> list;
    if (oldAcl) {
        if (!IsValidAcl(oldAcl)) return ERROR_INVALID_ACL;
        for (DWORD i = 0; i < oldAcl->AceCount; ++i) {
            void* raw = nullptr;
            if (!GetAce(oldAcl, i, &raw)) return ERROR_INVALID_ACL;
            auto* header = static_cast<ACE_HEADER*>(raw);
            BYTE* sid = static_cast<BYTE*>(raw) + 8;
            // The SID follows the 4-byte header and 4-byte mask. The size is tested first so that
            // at least the 8 fixed bytes of a SID lie inside the entry before they are examined.
            if (header->AceSize < 8 + 8 || !IsValidSid(sid) || GetLengthSid(sid) + 8 > header->AceSize)
                return ERROR_INVALID_ACL;
            ACCESS_MASK mask = 0;
            std::memcpy(&mask, static_cast<BYTE*>(raw) + 4, 4);
            list.push_back({header->AceType, header->AceFlags, mask, std::vector<BYTE>(sid, sid + GetLengthSid(sid))});
        }
    }
    for (ULONG i = 0; i < count; ++i) {
        const EXPLICIT_ACCESS_W& e = entries[i];
        auto* sid = reinterpret_cast<BYTE*>(e.Trustee.ptstrName);
        // Limiting the inheritance bits to the low four also keeps kInherited out of new entries,
        // on which the ordering below relies.
        if (e.Trustee.TrusteeForm != TRUSTEE_IS_SID || e.Trustee.pMultipleTrustee || !IsValidSid(sid) ||
            (e.grfInheritance & ~0x0Fu) != 0)
            return ERROR_INVALID_PARAMETER;
        const std::vector<BYTE> who(sid, sid + GetLengthSid(sid));
        if (e.grfAccessMode == SET_ACCESS || e.grfAccessMode == REVOKE_ACCESS) {
            // Setting or revoking first clears the trustee's own entries, denials included;
            // inherited ones stay.
            std::erase_if(list, [&who](const ExplicitEntry& x) { return (x.flags & kInherited) == 0 && sameSid(x.sid, who); });
        }
        const BYTE flags = static_cast<BYTE>(e.grfInheritance);
        if (e.grfAccessMode == GRANT_ACCESS || e.grfAccessMode == SET_ACCESS) {
            // Explicit entries go ahead of the inherited ones.
            auto at = list.begin();
            while (at != list.end() && (at->flags & kInherited) == 0) ++at;
            list.insert(at, {ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, who});
        } else if (e.grfAccessMode == DENY_ACCESS) {
            // Denials go to the very front, ahead of the grants. From [allow A, inherited B],
            // granting C and then denying D gives [deny D, allow A, allow C, inherited B].
            list.insert(list.begin(), {ACCESS_DENIED_ACE_TYPE, flags, e.grfAccessPermissions, who});
        } else if (e.grfAccessMode != REVOKE_ACCESS && e.grfAccessMode != NOT_USED_ACCESS) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    // Space for the header is reserved now and filled last, once the total size and entry count
    // are known. A SID with five subauthorities takes 28 bytes, so its entry takes 36 and an ACL
    // holding just that one 44.
    std::vector<BYTE> out(sizeof(ACL));
    for (const ExplicitEntry& x : list) {
        std::vector<BYTE> ace(8 + x.sid.size());
        ACE_HEADER header{x.type, x.flags, static_cast<WORD>(ace.size())};
        std::memcpy(ace.data(), &header, sizeof header);
        std::memcpy(ace.data() + 4, &x.mask, 4);
        std::memcpy(ace.data() + 8, x.sid.data(), x.sid.size());
        out.insert(out.end(), ace.begin(), ace.end());
    }
    // AclSize is a 16-bit field, so a larger list could not state its own length.
    if (out.size() > 0xFFFF) return ERROR_INVALID_PARAMETER;
    ACL head{ACL_REVISION, 0, static_cast<WORD>(out.size()), static_cast<WORD>(list.size()), 0};
    std::memcpy(out.data(), &head, sizeof head);
    void* block = std::malloc(out.size());
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(block, out.data(), out.size());
    *newAcl = static_cast<ACL*>(block);
    return ERROR_SUCCESS;
}

}  // namespace kova::platform
