// Security identifiers, access-control lists, files' owners and DACLs, and process
// tokens, with Win32 layouts and calls.
//
// Stand-in world:
// - A file's security descriptor is kept with its inode, in the extended attribute
//   "trusted.kova.sd" (the layer running as root) or "user.kova.sd" (see
//   setStandInFileSecurity), so it follows the file through renames. A file without one gets a descriptor derived from its
//   POSIX owner and mode: owner uid 0 → LocalSystem, any other uid → a user SID;
//   an allow ACE with FILE_ALL_ACCESS for the owner and, when group or others may
//   write, an allow ACE with FILE_WRITE_DATA for BUILTIN\Users.
// - A process's token is the medium-integrity, non-elevated token of the interactive
//   user unless KOVA_SIM_TOKEN (inherited by children) says otherwise: a comma-separated
//   list of "elevated", "system" (LocalSystem, elevated; session 0 comes from KOVA_SIM_SESSION), "appcontainer", "restricted", "integrity=<rid>",
//   "integrity-sid=invalid|empty", "no-admins" (an elevated token without the Administrators
//   group), "standard" (a user who is no administrator: elevation type default, no prompt can
//   elevate it), "user-size=<n>" (TokenUser reports needing n bytes) and "fail=<query>:<error>"
//   with <query> one of open, elevation, elevation-type, appcontainer, restricted,
//   integrity-size, integrity, membership, user.
#pragma once

#include <string>

#include "kova/platform/base.h"
#include "kova/platform/security/token_privileges.h"

namespace kova::platform {

// Stand-in world: whether this process's token is LocalSystem's ("system" in KOVA_SIM_TOKEN).
bool standInTokenIsLocalSystem();
// Stand-in world: whether this process's token is elevated ("elevated" or "system").
bool standInTokenIsElevated();

using PSID = void*;
using PSECURITY_DESCRIPTOR = void*;
using HLOCAL = void*;
using SECURITY_INFORMATION = DWORD;
using ACCESS_MASK = DWORD;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};

constexpr BYTE SID_REVISION = 1;
constexpr DWORD SECURITY_MAX_SID_SIZE = 68;
constexpr DWORD ERROR_INVALID_SID = 1337;
constexpr DWORD ERROR_INVALID_ACL = 1336;

enum WELL_KNOWN_SID_TYPE {
    WinWorldSid = 1,
    WinCreatorOwnerSid = 3,
    WinLocalSystemSid = 22,
    WinBuiltinAdministratorsSid = 26,
    WinBuiltinUsersSid = 27,
    WinAuthenticatedUserSid = 17,
};

BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID sid1, PSID sid2);
BYTE* GetSidSubAuthorityCount(PSID sid);
DWORD* GetSidSubAuthority(PSID sid, DWORD index);
// `domainSid` must be null. Too small a buffer → FALSE, 122 with the size in `*size`.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* size);
// "S-1-5-18" form; the result is freed with LocalFree.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);

HLOCAL LocalFree(HLOCAL memory);

// ACLs and ACEs in the Win32 layout.
struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};
struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
};

constexpr BYTE ACL_REVISION = 2;
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
constexpr BYTE SYSTEM_AUDIT_ACE_TYPE = 2;
constexpr BYTE ACCESS_ALLOWED_COMPOUND_ACE_TYPE = 4;
constexpr BYTE ACCESS_ALLOWED_OBJECT_ACE_TYPE = 5;
constexpr BYTE ACCESS_ALLOWED_CALLBACK_ACE_TYPE = 9;
constexpr BYTE ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE = 11;
constexpr BYTE OBJECT_INHERIT_ACE = 0x1;
constexpr BYTE CONTAINER_INHERIT_ACE = 0x2;
constexpr BYTE INHERIT_ONLY_ACE = 0x8;

constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
constexpr ACCESS_MASK FILE_DELETE_CHILD = 0x0040;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;
constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;

BOOL IsValidAcl(ACL* acl);
// FALSE with ERROR_INVALID_PARAMETER for an index past the last ACE.
BOOL GetAce(ACL* acl, DWORD index, void** ace);

enum SE_OBJECT_TYPE { SE_FILE_OBJECT = 1 };
constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;

// Files only, owner and/or DACL. Returns a Win32 error code. The descriptor is freed
// with LocalFree; `owner` and `dacl` point into it (a null `*dacl` for an absent or a
// null DACL, as on Windows).
DWORD GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info, PSID* owner,
                            PSID* group, ACL** dacl, ACL** sacl, PSECURITY_DESCRIPTOR* descriptor);
// The same for a file handle of the layer (by its inode, whatever its name is now).
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      ACL** dacl, ACL** sacl, PSECURITY_DESCRIPTOR* descriptor);
constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000u;
constexpr SECURITY_INFORMATION UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000u;
// Replaces the DACL of the file or folder the handle names (owner and group untouched): DACL
// information only, with PROTECTED_DACL (inheritance from the parent cut) or UNPROTECTED_DACL;
// the handle needs WRITE_DAC (else ERROR_ACCESS_DENIED). The given entries become the explicit
// ones (an inherited mark on them is dropped). With UNPROTECTED_DACL the object's inherited
// entries are computed again from its parent's inheritable ones and follow the explicit ones;
// for a folder, the change then flows to every child below that inherits (a stored descriptor
// that is not protected): its inherited entries are computed again from its new parent.
// OWNER information (alone or with the DACL) sets the owner; the handle needs WRITE_OWNER, and
// an owner other than the caller's own user needs SeRestorePrivilege enabled (else
// ERROR_INVALID_OWNER).
DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info, PSID owner, PSID group,
                      ACL* dacl, ACL* sacl);
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, BOOL* ownerDefaulted);

// Explicit access entries (the SID trustee form only).
enum ACCESS_MODE { NOT_USED_ACCESS = 0, GRANT_ACCESS = 1, SET_ACCESS = 2, DENY_ACCESS = 3, REVOKE_ACCESS = 4 };
enum MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE = 0 };
enum TRUSTEE_FORM { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME = 1 };
enum TRUSTEE_TYPE {
    TRUSTEE_IS_UNKNOWN = 0,
    TRUSTEE_IS_USER = 1,
    TRUSTEE_IS_GROUP = 2,
    TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
};
struct TRUSTEE_W {
    TRUSTEE_W* pMultipleTrustee;
    MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
    TRUSTEE_FORM TrusteeForm;
    TRUSTEE_TYPE TrusteeType;
    LPWSTR ptstrName;  // the PSID for TRUSTEE_IS_SID
};
struct EXPLICIT_ACCESS_W {
    DWORD grfAccessPermissions;
    ACCESS_MODE grfAccessMode;
    DWORD grfInheritance;
    TRUSTEE_W Trustee;
};
constexpr DWORD NO_INHERITANCE = 0x0;
constexpr DWORD SUB_OBJECTS_ONLY_INHERIT = 0x1;
constexpr DWORD SUB_CONTAINERS_ONLY_INHERIT = 0x2;
constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x3;

// A new ACL (freed with LocalFree) of `oldAcl`'s entries with the `count` entries merged in:
// GRANT_ACCESS adds an allow entry, SET_ACCESS drops the trustee's explicit entries first,
// DENY_ACCESS puts a deny entry ahead of the allows, REVOKE_ACCESS drops the trustee's explicit
// entries. Inheritance flags: OBJECT_INHERIT_ACE, CONTAINER_INHERIT_ACE, NO_PROPAGATE,
// INHERIT_ONLY. Returns a Win32 error code: an invalid trustee SID or a form other than
// TRUSTEE_IS_SID → ERROR_INVALID_PARAMETER.
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, ACL* oldAcl, ACL** newAcl);

using SECURITY_DESCRIPTOR_CONTROL = WORD;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PROTECTED = 0x1000;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL* control,
                                  DWORD* revision);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* daclPresent, ACL** dacl, BOOL* daclDefaulted);

constexpr DWORD SDDL_REVISION_1 = 1;
// SDDL of the forms the product writes: "O:" and "G:" with a SID or its two-letter name (SY,
// BA, BU, AU, WD, CO, LS, NS), "D:" with P/AI/AR and allow (A) or deny (D) ACEs whose rights
// are letter pairs (GA GR GW GX FA FR FW FX RC SD WD WO) or a 0x number and whose flags are
// OI CI NP IO ID. Freed with LocalFree. Anything else: FALSE, ERROR_INVALID_PARAMETER.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision, PSECURITY_DESCRIPTOR* descriptor,
                                                           ULONG* size);

// The SDDL text of a descriptor made by the call above (or read from a file), with the parts
// `info` names (OWNER_SECURITY_INFORMATION, DACL_SECURITY_INFORMATION): SIDs by their
// two-letter names where they have one, rights as FA/FR/FW/FX when the mask is exactly that,
// else as letter rights, else as a 0x number; a null DACL is "D:NO_ACCESS_CONTROL". Freed with
// LocalFree; `length` counts the units with the terminator.
BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor, DWORD revision,
                                                           SECURITY_INFORMATION info, LPWSTR* text, ULONG* length);

// Stand-in world: gives the file at the Windows path `path` the descriptor described by
// `text`, one item a line:
//   owner <sid> | owner none
//   dacl absent | dacl null        (otherwise the ACEs below form the DACL, maybe none)
//   ace <type> <flags> <mask> <sid> (numbers decimal or 0x hexadecimal)
//   protected                       (the DACL carries SE_DACL_PROTECTED)
//   fail <error>                    (GetNamedSecurityInfoW returns that error)
// An empty text removes it (the derived descriptor applies again). The file must exist.
bool setStandInFileSecurity(LPCWSTR path, const std::string& text);

// Tokens.
constexpr DWORD TOKEN_QUERY = 0x0008;

enum TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenElevationType = 18,
    TokenElevation = 20,
    TokenIntegrityLevel = 25,
    TokenIsAppContainer = 29,
};

struct TOKEN_ELEVATION {
    DWORD TokenIsElevated;
};
struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};
struct TOKEN_MANDATORY_LABEL {
    SID_AND_ATTRIBUTES Label;
};
// TokenUser: the SID follows the record in the caller's buffer. Stand-in world: LocalSystem for
// "system", else the user of the POSIX uid (the derived owner of their files).
struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};
// TokenElevationType: default for LocalSystem and a standard user, full for an elevated token,
// limited for an administrator's filtered token.
enum TOKEN_ELEVATION_TYPE { TokenElevationTypeDefault = 1, TokenElevationTypeFull = 2, TokenElevationTypeLimited = 3 };

constexpr DWORD SECURITY_MANDATORY_LOW_RID = 0x1000;
constexpr DWORD SECURITY_MANDATORY_MEDIUM_RID = 0x2000;
constexpr DWORD SECURITY_MANDATORY_MEDIUM_PLUS_RID = 0x2100;
constexpr DWORD SECURITY_MANDATORY_HIGH_RID = 0x3000;

constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
constexpr DWORD TOKEN_ADJUST_SESSIONID = 0x0100;

enum SECURITY_IMPERSONATION_LEVEL {
    SecurityAnonymous = 0,
    SecurityIdentification = 1,
    SecurityImpersonation = 2,
    SecurityDelegation = 3,
};
enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 };

// Access TOKEN_QUERY, TOKEN_DUPLICATE and/or TOKEN_ADJUST_PRIVILEGES. Another process's token is its token record:
// its KOVA_SIM_TOKEN and KOVA_SIM_SESSION (FALSE, 5 when they cannot be read).
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
// A token opened with TOKEN_DUPLICATE (else FALSE, 5), with the access asked for.
BOOL DuplicateTokenEx(HANDLE existingToken, DWORD desiredAccess, struct SECURITY_ATTRIBUTES* attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* newToken);
// A buffer too small (or null) → FALSE, 122 with the size needed in `*returnLength`.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD length,
                         DWORD* returnLength);
// TRUE for a token with restricting SIDs; FALSE otherwise, with the last error set only
// when the answer could not be found.
BOOL IsTokenRestricted(HANDLE token);
// Whether the token (null: the calling thread's effective token, here the process's) holds
// the group enabled. Stand-in world: BUILTIN\Administrators for an elevated token unless its
// record has "no-admins" (a filtered token holds it for deny only); LocalSystem for "system";
// Users, Authenticated Users always. "fail=membership:<error>" fails the call.
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember);

// Privileges (LookupPrivilegeValueW, AdjustTokenPrivileges) are in security/token_privileges.h;
// SetSecurityInfo consults this process's enabled SeRestorePrivilege when it sets an owner other
// than the caller.
constexpr DWORD ERROR_INVALID_OWNER = 1307;

}  // namespace kova::platform
