// SIDs, ACLs, files' security descriptors (sidecar records or derived from POSIX
// ownership) and the process token model.
#include "kova/platform/security/security.h"
#include "kova/platform/security/sid_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files/file_system_internal.h"
#include "sync/handle_table.h"
#include "pipes/named_pipe_internal.h"
#include "security/security_internal.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform {

namespace {

// SID layout: revision, sub-authority count, six authority bytes (big-endian), then
// the sub-authorities.
constexpr std::size_t kSidHeader = 8;

// Builds the binary form the rest of the code compares byte for byte. makeSid(5, {32, 544}) gives
// 16 bytes: revision 1, count 2, the authority as 00 00 00 00 00 05, then 32 and 544 as four-byte
// numbers in host order. The count byte must match the sub-authorities that follow, because
// GetLengthSid derives the length from it.
std::vector<BYTE> makeSid(std::uint64_t authority, std::initializer_list<DWORD> subs) {
    std::vector<BYTE> sid(kSidHeader + 4 * subs.size());
    sid[0] = SID_REVISION;
    sid[1] = static_cast<BYTE>(subs.size());
    for (std::size_t i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
    std::size_t at = kSidHeader;
    for (DWORD s : subs) {
        std::memcpy(sid.data() + at, &s, 4);
        at += 4;
    }
    return sid;
}

// Base 0 lets strtoull take decimal and 0x-prefixed hexadecimal alike, so stored text may use
// either. The whole string must be consumed; empty text, trailing characters, a leading minus and
// a value beyond 64 bits are refused. On failure value may already have been overwritten.
bool parseNumber(const std::string& text, std::uint64_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && end && *end == 0 && text[0] != '-';
}

// Reads "S-1-<authority>-<sub>-..." into the layout of makeSid. "S-1-5-18" splits into 5 and 18,
// giving 12 bytes with a count of 1. Use the result only when this returns true, since sid can be
// changed before a later part is refused.
bool parseSidText(const std::string& text, std::vector<BYTE>& sid) {
    if (text.rfind("S-1-", 0) != 0) return false;
    std::vector<std::uint64_t> parts;
    std::stringstream in(text.substr(4));
    for (std::string part; std::getline(in, part, '-');) {
        std::uint64_t v = 0;
        // parseNumber alone would also accept "0x12"; the digits check keeps hexadecimal out of
        // SID text.
        if (!parseNumber(part, v) || part.find_first_not_of("0123456789") != std::string::npos) return false;
        parts.push_back(v);
    }
    // The first part is the authority, so sixteen parts mean fifteen sub-authorities, the same
    // limit IsValidSid applies. The authority has six bytes in the layout, hence the 48-bit bound.
    if (parts.empty() || parts.size() > 16 || parts[0] > 0xFFFFFFFFFFFFull) return false;
    sid.assign(kSidHeader + 4 * (parts.size() - 1), 0);
    sid[0] = SID_REVISION;
    sid[1] = static_cast<BYTE>(parts.size() - 1);
    for (std::size_t i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(parts[0] >> (8 * (5 - i)));
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] > 0xFFFFFFFFull) return false;
        const DWORD sub = static_cast<DWORD>(parts[i]);
        std::memcpy(sid.data() + kSidHeader + 4 * (i - 1), &sub, 4);
    }
    return true;
}

// Blocks handed to callers come from malloc here because LocalFree releases them with free; the
// two must change together. A size of zero still allocates one byte, so a null result means that
// memory ran out.
HLOCAL localCopy(const void* data, std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p && size) std::memcpy(p, data, size);
    return p;
}

// The stand-in's security descriptor: one block that LocalFree releases.
constexpr std::uint32_t kDescriptorMagic = 0x4B534431;  // "KSD1"
// Offsets count from the start of the block, so the descriptor holds no pointers and can be copied
// as plain bytes. An absent DACL has daclPresent 0; a null DACL has daclPresent 1 with daclOffset
// 0. Zero can mean "none" because the header itself occupies offset 0.
struct DescriptorBlock {
    std::uint32_t magic;
    std::uint32_t ownerOffset;  // 0 = no owner
    std::uint32_t daclPresent;
    std::uint32_t daclOffset;  // 0 = null DACL
    std::uint32_t control;     // SE_DACL_PROTECTED
};

// One access control entry in unpacked form. The type and flags are the raw ACE_HEADER values, and
// sid holds a complete binary SID, not a pointer into an ACL.
struct AceEntry {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    std::vector<BYTE> sid;
};

// The editable form between the stored text, SDDL and the packed block: parsers fill it,
// buildDescriptor packs it. The default is an empty DACL list, which grants nothing, as opposed to
// Absent or Null, which restrict nothing. A nonzero failure is an error code to be returned in
// place of the descriptor.
struct DescriptorFields {
    bool hasOwner = false;
    std::vector<BYTE> owner;
    enum class Dacl { List, Absent, Null } dacl = Dacl::List;
    std::vector<AceEntry> aces;
    bool protectedDacl = false;
    DWORD failure = 0;
};

// Packs header, owner and ACL into one allocation that the caller releases with LocalFree. With
// LocalSystem as owner and one entry for Administrators, the 20-byte header is followed by the
// 12-byte owner at offset 20 and the ACL at 32: 8 bytes of head plus a 24-byte entry, 64 bytes in
// all. Returns null when the allocation fails.
PSECURITY_DESCRIPTOR buildDescriptor(const DescriptorFields& fields, std::size_t* builtSize = nullptr) {
    // Room for the header is reserved first and filled last, as its offsets are known only once
    // the owner and the ACL have been appended.
    std::vector<BYTE> out(sizeof(DescriptorBlock));
    DescriptorBlock block{kDescriptorMagic, 0, fields.dacl != DescriptorFields::Dacl::Absent, 0,
                          fields.protectedDacl ? static_cast<std::uint32_t>(SE_DACL_PROTECTED) : 0u};
    // The ACL is later read in place through an ACL pointer, so each part has to start on a
    // multiple of four.
    auto align = [&out] {
        while (out.size() % 4) out.push_back(0);
    };
    if (fields.hasOwner) {
        block.ownerOffset = static_cast<std::uint32_t>(out.size());
        out.insert(out.end(), fields.owner.begin(), fields.owner.end());
        align();
    }
    // Absent and Null both leave daclOffset at 0; the daclPresent value set above is what tells
    // them apart.
    if (fields.dacl == DescriptorFields::Dacl::List) {
        align();
        block.daclOffset = static_cast<std::uint32_t>(out.size());
        std::vector<BYTE> acl(sizeof(ACL));
        for (const AceEntry& a : fields.aces) {
            std::vector<BYTE> ace(8 + a.sid.size());
            ACE_HEADER header{a.type, a.flags, static_cast<WORD>(ace.size())};
            std::memcpy(ace.data(), &header, sizeof header);
            std::memcpy(ace.data() + 4, &a.mask, 4);
            std::memcpy(ace.data() + 8, a.sid.data(), a.sid.size());
            while (ace.size() % 4) ace.push_back(0);
            // The size is written again after padding, because readers step from one entry to the
            // next by AceSize and would otherwise land inside the padding.
            WORD size = static_cast<WORD>(ace.size());
            std::memcpy(ace.data() + 2, &size, 2);
            acl.insert(acl.end(), ace.begin(), ace.end());
        }
        // AclSize covers the head and all entries, so it can only be filled in after the loop.
        ACL head{ACL_REVISION, 0, static_cast<WORD>(acl.size()), static_cast<WORD>(fields.aces.size()), 0};
        std::memcpy(acl.data(), &head, sizeof head);
        out.insert(out.end(), acl.begin(), acl.end());
    }
    std::memcpy(out.data(), &block, sizeof block);
    if (builtSize) *builtSize = out.size();
    return localCopy(out.data(), out.size());
}

// Gate for every function that takes a descriptor: null or a block without the magic number yields
// null, which callers turn into an error. It compares only the magic number; the offsets are taken
// as buildDescriptor wrote them.
const DescriptorBlock* descriptorBlock(PSECURITY_DESCRIPTOR descriptor) {
    auto* block = static_cast<const DescriptorBlock*>(descriptor);
    return block && block->magic == kDescriptorMagic ? block : nullptr;
}

// A file's descriptor travels with its inode: an extended attribute, in the trusted
// namespace when the layer runs as root (so that no other user can change it), else in
// the user namespace. Both are read.
constexpr const char* kTrustedStore = "trusted.kova.sd";
constexpr const char* kUserStore = "user.kova.sd";

// Decides where writes go, by the effective user at the time of the call. Reading looks at both
// names, so a record written by a root process and one written by an ordinary user are each found.
const char* storeName() { return ::geteuid() == 0 ? kTrustedStore : kUserStore; }

// The stored text of a file named by a host path (not followed when a link) or open as a
// descriptor; false when it has none.
bool readStoredText(const std::string& hostPath, int fd, std::string& text) {
    // The order matters when a file carries both attributes: the one in the trusted namespace is
    // returned and the user one is not looked at. A nonnegative fd takes precedence over hostPath,
    // which may then be empty.
    for (const char* name : {kTrustedStore, kUserStore}) {
        char buffer[8192];
        ssize_t n;
        if (fd >= 0) {
            // An O_PATH descriptor takes no attribute calls of its own: through its /proc name then.
            n = ::fgetxattr(fd, name, buffer, sizeof buffer);
            if (n < 0 && errno == EBADF) n = ::getxattr(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, buffer, sizeof buffer);
        } else {
            n = ::lgetxattr(hostPath.c_str(), name, buffer, sizeof buffer);
        }
        // Zero is a valid length: an empty attribute counts as a stored record and yields empty
        // text.
        if (n >= 0) {
            text.assign(buffer, static_cast<std::size_t>(n));
            return true;
        }
    }
    return false;
}

// Reads the line format that descriptorStoreText writes, such as "owner S-1-5-18", "dacl null" or
// "ace 0 0 2032127 S-1-5-18" (type, flags, mask, SID). Blank lines are skipped, while an unknown
// verb or a bad number rejects the whole text. Values are added to fields, so pass a fresh one; on
// false it may be partly filled.
bool parseDescriptorText(const std::string& text, DescriptorFields& fields) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string verb;
        if (!(words >> verb)) continue;
        if (verb == "owner") {
            std::string sid;
            words >> sid;
            fields.hasOwner = sid != "none";
            if (fields.hasOwner && !parseSidText(sid, fields.owner)) return false;
        } else if (verb == "dacl") {
            std::string kind;
            words >> kind;
            // Any other word, or no "dacl" line at all, means a list made of the "ace" lines,
            // possibly an empty one.
            fields.dacl = kind == "absent" ? DescriptorFields::Dacl::Absent
                                         : kind == "null" ? DescriptorFields::Dacl::Null : DescriptorFields::Dacl::List;
        } else if (verb == "ace") {
            std::string type, flags, mask, sid;
            words >> type >> flags >> mask >> sid;
            std::uint64_t t = 0, f = 0, m = 0;
            AceEntry ace{};
            if (!parseNumber(type, t) || !parseNumber(flags, f) || !parseNumber(mask, m) || !parseSidText(sid, ace.sid))
                return false;
            ace.type = static_cast<BYTE>(t);
            ace.flags = static_cast<BYTE>(f);
            ace.mask = static_cast<ACCESS_MASK>(m);
            fields.aces.push_back(std::move(ace));
        } else if (verb == "protected") {
            // Presence alone sets the flag; there is no line to clear it.
            fields.protectedDacl = true;
        } else if (verb == "fail") {
            // "fail 5" makes queries on the file return error 5. descriptorStoreText has no such
            // line to write, so the record has to come from text stored as it was given, as
            // setStandInFileSecurity does.
            std::string code;
            words >> code;
            std::uint64_t v = 0;
            if (!parseNumber(code, v)) return false;
            fields.failure = static_cast<DWORD>(v);
        } else {
            return false;
        }
    }
    return true;
}

// Maps a POSIX user to a fixed, reversible SID: uid 1000 becomes S-1-5-21-1000-1000-1000-1000 and
// root becomes LocalSystem, S-1-5-18. Code that compares owners relies on the same uid giving the
// same bytes each time.
std::vector<BYTE> ownerSidForUid(uid_t uid) {
    if (uid == 0) return makeSid(5, {18});
    return makeSid(5, {21, 1000, 1000, 1000, static_cast<DWORD>(uid)});
}

// Tokens.
struct TokenModel {
    bool elevated = false;
    bool system = false;
    bool appContainer = false;
    bool restricted = false;
    bool withoutAdministrators = false;  // elevated, yet not a member of BUILTIN\Administrators
    bool standardUser = false;           // no administrator at all
    DWORD userSize = 0;                  // a TokenUser size to report instead of the real one
    std::vector<BYTE> user;              // "user=<SID>" or "uid=<n>": the token's user
    DWORD integrityRid = SECURITY_MANDATORY_MEDIUM_RID;
    int integritySid = 0;  // 0 normal, 1 invalid, 2 no sub-authority
    std::vector<std::pair<std::string, DWORD>> failures;

    // Looks up an error a "fail=<query>:<code>" item asked for; 0 means the query proceeds. With
    // "fail=open:5", failureOf("open") gives 5. When a query is listed twice the first entry wins.
    DWORD failureOf(const char* query) const {
        for (const auto& [name, code] : failures) {
            if (name == query) return code;
        }
        return 0;
    }
};

// Parses a comma-separated list such as "elevated,uid=1001,fail=user:5". Items are independent and
// unknown ones are ignored, so a misspelt item leaves the default in place without an error. Null
// text gives the default token: not elevated, medium integrity.
TokenModel tokenModelFromText(const char* text) {
    TokenModel model;
    if (!text) return model;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        std::uint64_t v = 0;
        if (item == "elevated") model.elevated = true;
        // LocalSystem is always elevated.
        if (item == "system") model.elevated = model.system = true;
        if (item == "appcontainer") model.appContainer = true;
        if (item == "restricted") model.restricted = true;
        if (item == "no-admins") model.withoutAdministrators = true;
        if (item == "standard") model.standardUser = true;
        if (item.rfind("user-size=", 0) == 0 && parseNumber(item.substr(10), v)) model.userSize = static_cast<DWORD>(v);
        if (item.rfind("user=", 0) == 0) parseSidText(item.substr(5), model.user);
        // An explicit "user=" placed earlier in the list takes precedence over "uid=", as the uid
        // is used only while no user has been set.
        if (item.rfind("uid=", 0) == 0 && model.user.empty() && parseNumber(item.substr(4), v) && v < 0x7FFFFFFFull)
            model.user = ownerSidForUid(static_cast<uid_t>(v));
        if (item.rfind("integrity=", 0) == 0 && parseNumber(item.substr(10), v)) model.integrityRid = static_cast<DWORD>(v);
        if (item == "integrity-sid=invalid") model.integritySid = 1;
        if (item == "integrity-sid=empty") model.integritySid = 2;
        if (item.rfind("fail=", 0) == 0) {
            std::string rest = item.substr(5);
            std::size_t colon = rest.find(':');
            // An entry without a colon or with an unreadable code is dropped, which leaves that
            // query working normally.
            if (colon != std::string::npos && parseNumber(rest.substr(colon + 1), v)) {
                model.failures.emplace_back(rest.substr(0, colon), static_cast<DWORD>(v));
            }
        }
    }
    return model;
}

// Parsed anew at each call, so a change to the variable takes effect at once for callers that pass
// no token handle. An open token handle keeps the model it was created with.
TokenModel tokenModelFromEnvironment() { return tokenModelFromText(std::getenv("KOVA_SIM_TOKEN")); }

// What a token handle refers to. It is not changed after construction, so a handle is a snapshot
// of the token record taken at the time it was opened. The raw text is kept next to the parsed
// model because a child process is given the text, not the model.
class TokenObject final : public detail::KernelObject {
public:
    explicit TokenObject(TokenModel model) : model_(std::move(model)) {}
    TokenObject(TokenModel model, std::string text, std::string session, DWORD access)
        : model_(std::move(model)), text_(std::move(text)), session_(std::move(session)), access_(access) {}
    const TokenModel& model() const { return model_; }
    const std::string& text() const { return text_; }
    const std::string& session() const { return session_; }
    DWORD access() const { return access_; }

private:
    TokenModel model_;
    std::string text_;     // the token record a child started with this token gets
    std::string session_;  // and its session
    DWORD access_ = TOKEN_QUERY;
};

// The token record and session of a process: its KOVA_SIM_TOKEN and KOVA_SIM_SESSION.
bool processTokenRecord(DWORD pid, std::string& token, std::string& session) {
    // The kernel exposes the environment a process was started with, as NUL-separated entries, so
    // changes the process makes later with setenv need not show. A process whose entry cannot be
    // opened, for want of rights or because it has gone, gives false.
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // Cleared first so that a process lacking one of the variables does not leave the caller's
    // earlier value in place.
    token.clear();
    session.clear();
    detail::environmentValue(all, "KOVA_SIM_TOKEN", token);
    detail::environmentValue(all, "KOVA_SIM_SESSION", session);
    return true;
}

}  // namespace

namespace {

// SDDL's two-letter names of the accounts the product writes.
bool sddlSid(const std::string& text, std::vector<BYTE>& sid) {
    // The same pairs appear in sddlSidText for the opposite direction. A name added here needs
    // adding there too if text is to come back in its short form.
    static const std::pair<const char*, const char*> kNames[] = {
        {"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"AU", "S-1-5-11"},
        {"WD", "S-1-1-0"},  {"CO", "S-1-3-0"},      {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},
    };
    for (const auto& [name, full] : kNames) {
        if (text == name) return parseSidText(full, sid);
    }
    // Anything that is not one of the short names must be a full "S-1-..." SID.
    return parseSidText(text, sid);
}

// Accepts a hexadecimal mask of at most 32 bits or a run of two-letter names whose bits are
// combined: "FRFW" is 0x00120089 | 0x00120116 = 0x0012019F. Empty text is refused, so an entry has
// to state its rights. "WD" is a right here, whereas in the SID position of an entry it names
// Everyone.
bool sddlRights(const std::string& text, ACCESS_MASK& mask) {
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
        std::uint64_t v = 0;
        if (!parseNumber(text, v) || v > 0xFFFFFFFFull) return false;
        mask = static_cast<ACCESS_MASK>(v);
        return true;
    }
    static const std::pair<const char*, ACCESS_MASK> kRights[] = {
        {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}, {"FA", 0x001F01FF},
        {"FR", 0x00120089}, {"FW", 0x00120116}, {"FX", 0x001200A0}, {"RC", 0x00020000}, {"SD", 0x00010000},
        {"WD", 0x00040000}, {"WO", 0x00080000},
    };
    mask = 0;
    if (text.empty() || text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string word = text.substr(i, 2);
        bool known = false;
        for (const auto& [name, bits] : kRights) {
            if (word == name) {
                mask |= bits;
                known = true;
            }
        }
        if (!known) return false;
    }
    return true;
}

// Combines two-letter flags, so "OICI" gives 0x3. Unlike the rights, empty text is valid and means
// no flags, as in "(A;;FA;;;BA)". An odd length or an unknown pair is refused.
bool sddlAceFlags(const std::string& text, BYTE& flags) {
    static const std::pair<const char*, BYTE> kFlags[] = {{"OI", 0x1}, {"CI", 0x2}, {"NP", 0x4}, {"IO", 0x8}, {"ID", 0x10}};
    flags = 0;
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        bool known = false;
        for (const auto& [name, bit] : kFlags) {
            if (text.compare(i, 2, name) == 0) {
                flags |= bit;
                known = true;
            }
        }
        if (!known) return false;
    }
    return true;
}

// "O:<sid>", "G:<sid>" (read, not kept) and "D:<flags>(<ace>)..." with allow and deny ACEs.
bool parseSddl(const std::string& text, DescriptorFields& fields) {
    // Walks the text part by part. In "O:SYD:P(A;OICI;FA;;;BA)" the owner becomes LocalSystem, "P"
    // marks the DACL protected, and the entry allows full file access to Administrators with flags
    // 0x3. Without a "D:" part the DACL stays Absent, which is not the same as "D:" with no
    // entries, an empty list.
    std::size_t at = 0;
    bool seenDacl = false;
    fields.dacl = DescriptorFields::Dacl::Absent;
    while (at < text.size()) {
        if (text.size() - at < 2 || text[at + 1] != ':') return false;
        const char part = text[at];
        at += 2;
        if (part == 'O' || part == 'G') {
            std::size_t end = text.find_first_of(":(", at);
            // A SID has no terminator of its own, so its end is found from the next part's colon,
            // less the part letter before it. In "O:SYD:" the search from index 2 finds the colon
            // at 5, the SID ends at 4, and parsing resumes at "D".
            end = end == std::string::npos ? text.size() : (text[end] == ':' ? end - 1 : end);
            std::vector<BYTE> sid;
            if (!sddlSid(text.substr(at, end - at), sid)) return false;
            // A group SID is still parsed, so a malformed one rejects the text even though its
            // value is dropped.
            if (part == 'O') {
                fields.hasOwner = true;
                fields.owner = std::move(sid);
            }
            at = end;
        } else if (part == 'D' && !seenDacl) {
            seenDacl = true;
            fields.dacl = DescriptorFields::Dacl::List;
            // Flags run until the first "(" or until a letter followed by a colon, which starts
            // the next part. A second "D:" never gets here, since seenDacl sends it to the refusal
            // below.
            while (at < text.size() && text[at] != '(' && !(at + 1 < text.size() && text[at + 1] == ':')) {
                static const std::string kNoAccessControl = "NO_ACCESS_CONTROL";
                if (text.compare(at, kNoAccessControl.size(), kNoAccessControl) == 0) {
                    // A null DACL: no ACEs may follow.
                    fields.dacl = DescriptorFields::Dacl::Null;
                    at += kNoAccessControl.size();
                    if (at < text.size() && text[at] == '(') return false;
                    continue;
                }
                if (text.compare(at, 2, "AI") == 0 || text.compare(at, 2, "AR") == 0) at += 2;
                else if (text[at] == 'P') ++at;
                else return false;
                // The character just consumed tells "P" from "AI" and "AR", which are accepted and
                // leave no mark in fields.
                if (text[at - 1] == 'P') fields.protectedDacl = true;
            }
            while (at < text.size() && text[at] == '(') {
                const std::size_t close = text.find(')', at);
                if (close == std::string::npos) return false;
                std::vector<std::string> items;
                std::stringstream in(text.substr(at + 1, close - at - 1));
                for (std::string item; std::getline(in, item, ';');) items.push_back(item);
                // Six items are type, flags, rights, object GUID, inherited object GUID and SID.
                // The two GUID items must be empty, because AceEntry has no place for object
                // entries. "A;OICI;FA;;;BA" splits into exactly six.
                if (items.size() != 6 || !items[3].empty() || !items[4].empty()) return false;
                AceEntry ace{};
                if (items[0] == "A") ace.type = ACCESS_ALLOWED_ACE_TYPE;
                else if (items[0] == "D") ace.type = ACCESS_DENIED_ACE_TYPE;
                else return false;
                if (!sddlAceFlags(items[1], ace.flags) || !sddlRights(items[2], ace.mask) || !sddlSid(items[5], ace.sid))
                    return false;
                fields.aces.push_back(std::move(ace));
                at = close + 1;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Inverse of parseSidText: the bytes 01 01 00 00 00 00 00 05 followed by 18 give "S-1-5-18". It
// trusts the count byte for its reads, so sid must already be a complete, valid SID.
std::string sidText(const BYTE* sid) {
    std::uint64_t authority = 0;
    for (int i = 0; i < 6; ++i) authority = (authority << 8) | sid[2 + i];
    std::string text = "S-1-" + std::to_string(authority);
    for (BYTE i = 0; i < sid[1]; ++i) {
        DWORD sub = 0;
        // Copied rather than dereferenced, since a SID inside a caller's buffer need not be
        // aligned for a DWORD.
        std::memcpy(&sub, sid + kSidHeader + 4 * i, 4);
        text += "-" + std::to_string(sub);
    }
    return text;
}

}  // namespace

// SDDL to a packed descriptor: parseSddl fills the fields and buildDescriptor packs them. The
// caller releases *descriptor with LocalFree. The output is set to null before the other checks,
// so after a failure it holds no stale pointer; size is optional and receives the length in bytes.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision, PSECURITY_DESCRIPTOR* descriptor,
                                                           ULONG* size) {
    if (descriptor) *descriptor = nullptr;
    if (!text || !descriptor || revision != SDDL_REVISION_1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DescriptorFields fields;
    if (!parseSddl(narrow(text), fields)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::size_t builtSize = 0;
    PSECURITY_DESCRIPTOR built = buildDescriptor(fields, &builtSize);
    if (!built) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *descriptor = built;
    if (size) *size = static_cast<ULONG>(builtSize);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

// Inverse of sddlSid: the short name when there is one, else the full SID. Comparing the text form
// avoids keeping binary copies of the known SIDs.
std::string sddlSidText(const BYTE* sid) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"AU", "S-1-5-11"},
        {"WD", "S-1-1-0"},  {"CO", "S-1-3-0"},      {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},
    };
    const std::string full = sidText(sid);
    for (const auto& [name, text] : kNames) {
        if (full == text) return name;
    }
    return full;
}

// The file rights by their names when the mask is exactly one of them, else the letter rights
// it is made of, else a hexadecimal number.
std::string sddlRightsText(ACCESS_MASK mask) {
    // These are tested first because a file right such as FR also contains the RC bit and others
    // that have no letters of their own.
    static const std::pair<const char*, ACCESS_MASK> kWhole[] = {
        {"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116}, {"FX", 0x001200A0}};
    for (const auto& [name, bits] : kWhole) {
        if (mask == bits) return name;
    }
    static const std::pair<const char*, ACCESS_MASK> kLetters[] = {
        {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000},
        {"SD", 0x00010000}, {"RC", 0x00020000}, {"WD", 0x00040000}, {"WO", 0x00080000}};
    std::string letters;
    ACCESS_MASK rest = mask;
    // Each match is taken out of rest, so what remains shows whether the letters cover the mask.
    // 0x00060000 becomes "RCWD" with nothing left over; one bit outside the table forces the
    // number below.
    for (const auto& [name, bits] : kLetters) {
        if ((rest & bits) != 0) {
            letters += name;
            rest &= ~bits;
        }
    }
    if (rest == 0 && !letters.empty()) return letters;
    char hex[16];
    // Prints the whole mask rather than the leftover, so sddlRights reads back the same value. A
    // mask of 0 also ends here, as "0x0", because empty rights would not parse.
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(mask));
    return hex;
}

// Writes the pairs that sddlAceFlags reads, in a fixed order: 0x13 gives "OICIID".
std::string sddlFlagsText(BYTE flags) {
    std::string text;
    if ((flags & 0x1) != 0) text += "OI";
    if ((flags & 0x2) != 0) text += "CI";
    if ((flags & 0x4) != 0) text += "NP";
    if ((flags & 0x8) != 0) text += "IO";
    if ((flags & 0x10) != 0) text += "ID";
    return text;
}

}  // namespace

// Packed descriptor back to SDDL, limited to the parts that info asks for. A part that is
// requested but not present is left out rather than treated as an error. The caller releases *text
// with LocalFree, and length counts UTF-16 units including the terminating zero.
BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor, DWORD revision,
                                                           SECURITY_INFORMATION info, LPWSTR* text, ULONG* length) {
    if (text) *text = nullptr;
    const DescriptorBlock* block = descriptorBlock(descriptor);
    if (!block || !text || revision != SDDL_REVISION_1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* base = static_cast<const BYTE*>(descriptor);
    std::string out;
    if ((info & OWNER_SECURITY_INFORMATION) != 0 && block->ownerOffset != 0) out += "O:" + sddlSidText(base + block->ownerOffset);
    if ((info & DACL_SECURITY_INFORMATION) != 0 && block->daclPresent) {
        out += "D:";
        if ((block->control & SE_DACL_PROTECTED) != 0) out += "P";
        // A present DACL without an offset is the null DACL. It has to be written by name, as a
        // bare "D:" would read back as an empty list that grants nothing.
        if (block->daclOffset == 0) {
            out += "NO_ACCESS_CONTROL";
        } else {
            const auto* acl = reinterpret_cast<const ACL*>(base + block->daclOffset);
            const BYTE* ace = base + block->daclOffset + sizeof(ACL);
            for (WORD i = 0; i < acl->AceCount; ++i) {
                ACE_HEADER header{};
                std::memcpy(&header, ace, sizeof header);
                ACCESS_MASK mask = 0;
                std::memcpy(&mask, ace + 4, 4);
                out += std::string("(") + (header.AceType == ACCESS_DENIED_ACE_TYPE ? "D" : "A") + ";" +
                       sddlFlagsText(header.AceFlags) + ";" + sddlRightsText(mask) + ";;;" + sddlSidText(ace + 8) + ")";
                // Entries vary in length with their SID, so the next one is found only through
                // this one's AceSize.
                ace += header.AceSize;
            }
        }
    }
    const std::u16string wide = widen(out);
    auto* copy = static_cast<char16_t*>(localCopy(wide.c_str(), (wide.size() + 1) * sizeof(char16_t)));
    if (!copy) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *text = copy;
    if (length) *length = static_cast<ULONG>(wide.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace detail {

// Turns a packed descriptor into the line format kept in the attribute, the reverse of
// parseDescriptorText. LocalSystem as owner with full access for itself gives "owner S-1-5-18" and
// "ace 0 0 2032127 S-1-5-18". A list needs no "dacl" line, as it is the parser's default. False
// means the pointer is not one of this layer's descriptors.
bool descriptorStoreText(const void* descriptor, std::string& text) {
    const DescriptorBlock* block = descriptorBlock(const_cast<void*>(descriptor));
    if (!block) return false;
    const auto* base = static_cast<const BYTE*>(descriptor);
    text.clear();
    text += block->ownerOffset ? "owner " + sidText(base + block->ownerOffset) + "\n" : std::string("owner none\n");
    if (!block->daclPresent) {
        text += "dacl absent\n";
    } else if (!block->daclOffset) {
        text += "dacl null\n";
    } else {
        const auto* acl = reinterpret_cast<const ACL*>(base + block->daclOffset);
        const BYTE* ace = base + block->daclOffset + sizeof(ACL);
        for (WORD i = 0; i < acl->AceCount; ++i) {
            ACE_HEADER header{};
            std::memcpy(&header, ace, sizeof header);
            ACCESS_MASK mask = 0;
            std::memcpy(&mask, ace + 4, 4);
            text += "ace " + std::to_string(header.AceType) + " " + std::to_string(header.AceFlags) + " " +
                    std::to_string(mask) + " " + sidText(ace + 8) + "\n";
            ace += header.AceSize;
        }
    }
    if (block->control & SE_DACL_PROTECTED) text += "protected\n";
    return true;
}

// Creates or replaces the attribute. The descriptor must be one that takes attribute calls
// directly: there is no detour through /proc here as in SetSecurityInfo.
bool storeDescriptorText(int fd, const std::string& text) {
    return ::fsetxattr(fd, storeName(), text.data(), text.size(), 0) == 0;
}

// Works out the record for a new folder from its parent's stored one. False means there is nothing
// to inherit: no stored record, one that does not parse or carries a failure, a DACL that is not a
// list, or no inheritable entries. In the last case text already holds an owner line, so use it
// only on true.
bool inheritedFolderDescriptorText(const std::string& parentHostPath, std::string& text) {
    std::string parentText;
    DescriptorFields parent;
    if (!readStoredText(parentHostPath, -1, parentText) || !parseDescriptorText(parentText, parent) ||
        parent.dacl != DescriptorFields::Dacl::List || parent.failure != 0) {
        return false;
    }
    // A folder takes the container-inheritable entries with their inheritance (unless it stops
    // here), and object-only ones as inherit-only for its files; each marked inherited.
    constexpr DWORD kObject = 0x1, kContainer = 0x2, kNoPropagate = 0x4, kInheritOnly = 0x8, kInherited = 0x10;
    const std::string owner = withCreatorOwner("owner none\n");
    text = owner;
    int inherited = 0;
    for (const AceEntry& ace : parent.aces) {
        DWORD flags = 0;
        if ((ace.flags & kContainer) != 0) {
            // Object and container inherit (0x3) becomes 0x13 and passes on further; container
            // inherit with no-propagate (0x6) becomes 0x10 and ends here. An inherit-only bit on
            // the parent's entry is dropped, so the entry applies to the new folder itself.
            flags = (ace.flags & kNoPropagate) != 0 ? kInherited : (ace.flags & (kObject | kContainer)) | kInherited;
        } else if ((ace.flags & kObject) != 0 && (ace.flags & kNoPropagate) == 0) {
            // An entry meant for files only (0x1) becomes 0x19: it grants nothing on this folder
            // but is still handed to the files in it. With no-propagate it must not travel a
            // second level and is skipped.
            flags = kObject | kInheritOnly | kInherited;
        } else {
            continue;
        }
        text += "ace " + std::to_string(ace.type) + " " + std::to_string(flags) + " " + std::to_string(ace.mask) + " " +
                sidText(ace.sid.data()) + "\n";
        ++inherited;
    }
    return inherited > 0;
}

// The counterpart for a new file, with the same conditions for false and the same caution about
// text. Files have no children, so the folder's flag arithmetic is not needed.
bool inheritedDescriptorText(const std::string& parentHostPath, std::string& text) {
    std::string parentText;
    DescriptorFields parent;
    if (!readStoredText(parentHostPath, -1, parentText) || !parseDescriptorText(parentText, parent) ||
        parent.dacl != DescriptorFields::Dacl::List || parent.failure != 0) {
        return false;
    }
    // A file takes the object-inheritable entries, marked inherited and inheriting nothing further;
    // CREATOR OWNER's entry becomes the new owner's.
    const std::string owner = withCreatorOwner("owner none\n");
    // Cuts the SID out of the "owner <SID>\n" line: six characters in front and the line break at
    // the end. For "owner S-1-5-18\n", 15 characters long, that is 8 characters from position 6.
    const std::string ownerSid = owner.substr(6, owner.size() - 7);
    text = owner;
    int inherited = 0;
    for (const AceEntry& ace : parent.aces) {
        if ((ace.flags & 0x1) == 0) continue;
        const std::string sid = sidText(ace.sid.data());
        // The literal 16 is the inherited flag, 0x10, in the decimal form used by the stored text.
        text += "ace " + std::to_string(ace.type) + " 16 " + std::to_string(ace.mask) + " " +
                (sid == "S-1-3-0" ? ownerSid : sid) + "\n";
        ++inherited;
    }
    // Nothing to inherit: the creator's default applies, as Windows gives the token's default DACL.
    return inherited > 0;
}

// Replaces a leading "owner none" line with the owner the current token would give a new object;
// text that starts in any other way comes back unchanged. The inheritance functions also call it
// with just that line to learn the owner.
std::string withCreatorOwner(const std::string& text) {
    static const std::string kNoOwner = "owner none\n";
    if (text.rfind(kNoOwner, 0) != 0) return text;
    // The token's default owner: LocalSystem, Administrators when elevated, else the user.
    const TokenModel token = tokenModelFromEnvironment();
    // A root process whose token is not modelled as LocalSystem is treated as uid 1000. With its
    // real uid 0, ownerSidForUid would name LocalSystem and contradict the token.
    const std::vector<BYTE> owner = token.system     ? makeSid(5, {18})
                                    : token.elevated ? makeSid(5, {32, 544})
                                                     : ownerSidForUid(::getuid() == 0 ? 1000 : ::getuid());
    return "owner " + sidText(owner.data()) + "\n" + text.substr(kNoOwner.size());
}

// Evaluates a stored DACL for the current token. Entries are taken in order: each allow entry
// removes its rights from what is still wanted, and a deny entry that hits a right still wanted
// refuses. For a wanted 0x3, allows of 0x1 and 0x2 together succeed, whereas a deny of 0x2 placed
// before the second allow refuses. Text that does not parse grants nothing.
bool storedDescriptorGrants(const std::string& text, DWORD desiredAccess, const GenericMapping& mapping) {
    DescriptorFields fields;
    if (!parseDescriptorText(text, fields)) return false;
    // An absent or null DACL restricts nothing, unlike an empty list, which falls through the loop
    // and refuses any right asked for.
    if (fields.dacl != DescriptorFields::Dacl::List) return true;
    // Replaces the four generic bits at the top of the mask with the object type's specific
    // rights. Both the request and the entries go through it, so a generic read in one matches
    // file rights in the other.
    auto mapped = [&mapping](DWORD mask) {
        DWORD out = mask & 0x0FFFFFFFu;
        if ((mask & 0x80000000u) != 0) out |= mapping.read;
        if ((mask & 0x40000000u) != 0) out |= mapping.write;
        if ((mask & 0x20000000u) != 0) out |= mapping.execute;
        if ((mask & GENERIC_ALL) != 0) out |= mapping.all;
        return out;
    };
    // The token's identities: its user, LocalSystem with Administrators, or Administrators
    // only when elevated; everyone signed in is an Authenticated User and in Everyone.
    const TokenModel token = tokenModelFromEnvironment();
    std::vector<std::vector<BYTE>> identities{makeSid(5, {11}), makeSid(1, {0})};
    if (token.system) {
        identities.push_back(makeSid(5, {18}));
        identities.push_back(makeSid(5, {32, 544}));
    } else {
        identities.push_back(ownerSidForUid(::getuid() == 0 ? 1000 : ::getuid()));
        identities.push_back(makeSid(5, {32, 545}));
        if (token.elevated) identities.push_back(makeSid(5, {32, 544}));
    }
    DWORD remaining = mapped(desiredAccess);
    for (const AceEntry& ace : fields.aces) {
        // Once everything wanted has been granted, later deny entries no longer count.
        if (remaining == 0) break;
        // Inherit-only entries exist for children and say nothing about access to the object
        // itself.
        if ((ace.flags & INHERIT_ONLY_ACE) != 0) continue;
        bool mine = false;
        for (const auto& sid : identities) mine = mine || sid == ace.sid;
        if (!mine) continue;
        const DWORD rights = mapped(ace.mask);
        if (ace.type == ACCESS_DENIED_ACE_TYPE && (rights & remaining) != 0) return false;
        if (ace.type == ACCESS_ALLOWED_ACE_TYPE) remaining &= ~rights;
    }
    return remaining == 0;
}

}  // namespace detail

bool standInTokenIsLocalSystem() { return tokenModelFromEnvironment().system; }
bool standInTokenIsElevated() { return tokenModelFromEnvironment().elevated; }

// Checks the revision and count bytes only. It cannot know how much memory lies behind the
// pointer, so the caller must make sure that the sub-authorities are there.
BOOL IsValidSid(PSID sid) {
    auto* s = static_cast<const BYTE*>(sid);
    return s && s[0] == SID_REVISION && s[1] <= 15 ? TRUE : FALSE;
}

// Eight header bytes plus four per sub-authority: 12 for S-1-5-18 and 16 for S-1-5-32-544. Null or
// an invalid SID gives 0.
DWORD GetLengthSid(PSID sid) {
    if (!IsValidSid(sid)) return 0;
    return static_cast<DWORD>(kSidHeader + 4 * static_cast<const BYTE*>(sid)[1]);
}

// The last error is cleared for valid input, so a caller can tell FALSE for "different" from FALSE
// for "invalid". Lengths are compared first so that memcmp never runs past the shorter SID.
BOOL EqualSid(PSID sid1, PSID sid2) {
    if (!IsValidSid(sid1) || !IsValidSid(sid2)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetLengthSid(sid1);
    return n == GetLengthSid(sid2) && std::memcmp(sid1, sid2, n) == 0 ? TRUE : FALSE;
}

// Returns a pointer into the caller's SID without any check, so validate the SID beforehand.
BYTE* GetSidSubAuthorityCount(PSID sid) { return static_cast<BYTE*>(sid) + 1; }

// Also points into the caller's SID. The index has to be below the count byte; it is not compared
// with it here.
DWORD* GetSidSubAuthority(PSID sid, DWORD index) {
    return reinterpret_cast<DWORD*>(static_cast<BYTE*>(sid) + kSidHeader + 4 * index);
}

// Follows the usual two-call pattern: with a null or short buffer, size receives the length needed
// and the error is ERROR_INSUFFICIENT_BUFFER; the second call copies. Administrators needs 16
// bytes, the other accounts with one sub-authority 12. A domain SID is refused, as none of the
// supported types uses one.
BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* size) {
    if (domainSid || !size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<BYTE> bytes;
    switch (type) {
        case WinWorldSid: bytes = makeSid(1, {0}); break;
        case WinCreatorOwnerSid: bytes = makeSid(3, {0}); break;
        case WinLocalSystemSid: bytes = makeSid(5, {18}); break;
        case WinBuiltinAdministratorsSid: bytes = makeSid(5, {32, 544}); break;
        case WinBuiltinUsersSid: bytes = makeSid(5, {32, 545}); break;
        case WinAuthenticatedUserSid: bytes = makeSid(5, {11}); break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
    if (!sid || *size < bytes.size()) {
        *size = static_cast<DWORD>(bytes.size());
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(sid, bytes.data(), bytes.size());
    *size = static_cast<DWORD>(bytes.size());
    return TRUE;
}

// The returned SID is a separate allocation to be released with LocalFree. Null arguments, text
// that does not convert to UTF-8 and malformed SIDs all report ERROR_INVALID_SID.
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
    std::string narrow;
    std::vector<BYTE> bytes;
    if (!text || !sid || !utf16ToUtf8(text, narrow) || !parseSidText(narrow, bytes)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    *sid = localCopy(bytes.data(), bytes.size());
    return TRUE;
}

// Null arguments and a malformed SID get different errors. Validation has to come before sidText,
// which relies on the count byte. The caller releases the text with LocalFree.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
    if (!sid || !text) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!IsValidSid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    std::u16string wide;
    utf8ToUtf16(sidText(static_cast<const BYTE*>(sid)), wide);
    *text = static_cast<LPWSTR>(localCopy(wide.c_str(), (wide.size() + 1) * sizeof(char16_t)));
    return TRUE;
}

// Counterpart of localCopy. Null is accepted, as free ignores it, and the null result is the
// Windows sign of success.
HLOCAL LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}

// Walks the entries within AclSize and checks that each header, and then the size it declares,
// fits in what remains. An AceSize below four is refused, because a size of 0 would leave p on the
// same entry. The SIDs inside the entries are not examined.
BOOL IsValidAcl(ACL* acl) {
    if (!acl || acl->AclRevision < 2 || acl->AclRevision > 4 || acl->AclSize < sizeof(ACL)) return FALSE;
    const BYTE* p = reinterpret_cast<const BYTE*>(acl) + sizeof(ACL);
    const BYTE* end = reinterpret_cast<const BYTE*>(acl) + acl->AclSize;
    for (WORD i = 0; i < acl->AceCount; ++i) {
        if (end - p < static_cast<std::ptrdiff_t>(sizeof(ACE_HEADER))) return FALSE;
        ACE_HEADER header;
        std::memcpy(&header, p, sizeof header);
        if (header.AceSize < sizeof(ACE_HEADER) || header.AceSize > end - p) return FALSE;
        p += header.AceSize;
    }
    return TRUE;
}

// Entries can only be reached by stepping over those before them, so the whole ACL is validated
// before the walk trusts any AceSize. The result points into the caller's ACL and must not be
// freed.
BOOL GetAce(ACL* acl, DWORD index, void** ace) {
    if (!acl || !ace || index >= acl->AceCount || !IsValidAcl(acl)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BYTE* p = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
    for (DWORD i = 0; i < index; ++i) p += reinterpret_cast<ACE_HEADER*>(p)->AceSize;
    *ace = p;
    return TRUE;
}

namespace {

// The descriptor of a file: its stored one, else the one derived from its POSIX owner and mode.
DWORD describeFile(const std::string& hostPath, int fd, const struct stat& st, SECURITY_INFORMATION info, PSID* owner,
                   ACL** dacl, PSECURITY_DESCRIPTOR* descriptor) {
    // Shared by the lookups by name and by handle. The owner and dacl results point into
    // *descriptor, so they stay valid only until the caller releases that one block with
    // LocalFree.
    DescriptorFields fields;
    std::string text;
    // A link itself carries no stored descriptor that a handle could read.
    if (!(fd >= 0 && S_ISLNK(st.st_mode)) && readStoredText(hostPath, fd, text)) {
        // A record that exists but does not parse is an error; falling back to the POSIX owner
        // would hide it.
        if (!parseDescriptorText(text, fields)) return ERROR_INVALID_DATA;
        if (fields.failure) return fields.failure;
    } else {
        fields.hasOwner = true;
        fields.owner = ownerSidForUid(st.st_uid);
        fields.aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, fields.owner});
        // A file with mode 0666 gets a second entry that lets Users write data, whereas with 0644
        // only the owner's entry is present. Group and others are not told apart.
        if (st.st_mode & (S_IWGRP | S_IWOTH)) {
            fields.aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, FILE_WRITE_DATA, makeSid(5, {32, 545})});
        }
    }
    *descriptor = buildDescriptor(fields);
    BOOL defaulted = FALSE;
    // owner and dacl are optional. A part that info does not ask for is set to null even though
    // the descriptor contains it.
    if (owner) {
        *owner = nullptr;
        if (info & OWNER_SECURITY_INFORMATION) GetSecurityDescriptorOwner(*descriptor, owner, &defaulted);
    }
    if (dacl) {
        *dacl = nullptr;
        BOOL present = FALSE;
        if (info & DACL_SECURITY_INFORMATION) GetSecurityDescriptorDacl(*descriptor, &present, dacl, &defaulted);
    }
    return ERROR_SUCCESS;
}

// Shared precondition: only file objects, only owner and DACL, and a place for the descriptor.
// Asking for a group or SACL is refused outright rather than answered with null.
bool badRequest(SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info, PSID* group, ACL** sacl,
                PSECURITY_DESCRIPTOR* descriptor) {
    return objectType != SE_FILE_OBJECT || group || sacl || !descriptor ||
           (info & ~(OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)) != 0;
}

}  // namespace

// Returns the error code itself instead of setting the last error. The final link is kept and
// lstat is used, so a symbolic link is described as itself and not as its target.
DWORD GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info, PSID* owner,
                            PSID* group, ACL** dacl, ACL** sacl, PSECURITY_DESCRIPTOR* descriptor) {
    if (badRequest(objectType, info, group, sacl, descriptor)) return ERROR_INVALID_PARAMETER;
    *descriptor = nullptr;
    std::string host;
    if (!detail::resolvePath(objectName, host, detail::LastLink::Keep)) return GetLastError();
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) return detail::pathError(errno, host);
    return describeFile(host, -1, st, info, owner, dacl, descriptor);
}

// Same answer for an open file. The path passed on is empty because a nonnegative descriptor makes
// readStoredText ignore it.
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      ACL** dacl, ACL** sacl, PSECURITY_DESCRIPTOR* descriptor) {
    if (badRequest(objectType, info, group, sacl, descriptor)) return ERROR_INVALID_PARAMETER;
    *descriptor = nullptr;
    auto object = detail::lookupHandleAs<detail::FileObject>(handle);
    if (!object) return ERROR_INVALID_HANDLE;
    struct stat st {};
    if (::fstat(object->fd(), &st) != 0) return win32ErrorFromErrno(errno);
    return describeFile({}, object->fd(), st, info, owner, dacl, descriptor);
}

namespace {

constexpr BYTE kInheritedAce = 0x10;

// Converts fields to stored text by way of the packed form, so there is a single writer of the
// text format. The failure code has no place in the packed form and does not survive the trip.
bool fieldsText(const DescriptorFields& fields, std::string& text) {
    PSECURITY_DESCRIPTOR built = buildDescriptor(fields);
    const bool ok = built && detail::descriptorStoreText(built, text);
    LocalFree(built);
    return ok;
}

// Asks the kernel for the file's current path, which may differ from the one it was opened by.
// readlink neither terminates the buffer nor reports truncation, so a result that fills it
// completely is refused as possibly cut short.
bool hostPathOfFd(int fd, std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return false;
    path.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

// "/a/b" gives "/a", while "/a" and a path without a slash give "/".
std::string parentHostPath(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// True only for a stored record that parses, carries no failure code and has a DACL list, which
// are the conditions under which entries can be inherited from it or replaced in it.
bool storedFieldsOf(const std::string& hostPath, DescriptorFields& fields) {
    std::string text;
    return readStoredText(hostPath, -1, text) && parseDescriptorText(text, fields) && fields.failure == 0 &&
           fields.dacl == DescriptorFields::Dacl::List;
}

// The entries a child takes from its folder's inheritable ones, as a new child does (see
// inheritedFolderDescriptorText and inheritedDescriptorText); CREATOR OWNER's entry on a file
// becomes the owner's.
std::vector<AceEntry> inheritedEntries(const DescriptorFields& parent, bool folder, const std::vector<BYTE>& owner) {
    // Works on entries where the functions for new children write text, but the flag rules are the
    // same: 0x3 becomes 0x13 for a folder, 0x1 becomes 0x19, and a file's entries get just 0x10. A
    // change to the rules has to be made in all of these places.
    constexpr BYTE kObject = 0x1, kContainer = 0x2, kNoPropagate = 0x4, kInheritOnly = 0x8;
    const std::vector<BYTE> creatorOwner = makeSid(3, {0});
    std::vector<AceEntry> out;
    for (const AceEntry& ace : parent.aces) {
        if (folder) {
            BYTE flags = 0;
            if ((ace.flags & kContainer) != 0) {
                flags = (ace.flags & kNoPropagate) != 0 ? kInheritedAce
                                                        : static_cast<BYTE>((ace.flags & (kObject | kContainer)) | kInheritedAce);
            } else if ((ace.flags & kObject) != 0 && (ace.flags & kNoPropagate) == 0) {
                flags = kObject | kInheritOnly | kInheritedAce;
            } else {
                continue;
            }
            out.push_back({ace.type, flags, ace.mask, ace.sid});
        } else if ((ace.flags & kObject) != 0) {
            out.push_back({ace.type, kInheritedAce, ace.mask, ace.sid == creatorOwner && !owner.empty() ? owner : ace.sid});
        }
    }
    return out;
}

// A folder's entries changed: every child below that inherits takes its inherited entries again.
void propagateToChildren(const std::string& folderHostPath, const DescriptorFields& folder, int depth) {
    // Bounds the recursion. Each level also holds an open directory while it works on the ones
    // below.
    if (depth > 64) return;
    DIR* dir = ::opendir(folderHostPath.c_str());
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = folderHostPath + "/" + name;
        struct stat st {};
        // Links are left alone, which keeps the walk inside the tree and prevents it from looping
        // through a link to a parent.
        if (::lstat(child.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        DescriptorFields fields;
        // A child without a stored list, or with a protected DACL, keeps what it has. Its own
        // subtree is not visited either, since nothing new flows through it.
        if (!storedFieldsOf(child, fields) || fields.protectedDacl) continue;
        // The old inherited entries go first, otherwise each run would add another copy. Explicit
        // entries stay and come before the new inherited ones, so a child's own allow or deny is
        // met first.
        std::erase_if(fields.aces, [](const AceEntry& a) { return (a.flags & kInheritedAce) != 0; });
        for (AceEntry& a : inheritedEntries(folder, S_ISDIR(st.st_mode), fields.hasOwner ? fields.owner : std::vector<BYTE>{}))
            fields.aces.push_back(std::move(a));
        std::string text;
        if (!fieldsText(fields, text) || ::lsetxattr(child.c_str(), storeName(), text.data(), text.size(), 0) != 0) continue;
        // Passes the child's recomputed fields, not the top folder's: the next level inherits from
        // its direct parent, including that parent's explicit inheritable entries. The child must
        // therefore be stored before going deeper.
        if (S_ISDIR(st.st_mode)) propagateToChildren(child, fields, depth + 1);
    }
    ::closedir(dir);
}

}  // namespace

// Reads the current record, or derives one from the POSIX owner and mode, changes the owner or
// DACL in it and writes the whole back, so the part not mentioned stays as it was. Errors are
// returned as codes, and nothing is written until all checks have passed.
DWORD SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info, PSID owner, PSID group,
                      ACL* dacl, ACL* sacl) {
    constexpr SECURITY_INFORMATION kKnown = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                            PROTECTED_DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
    constexpr DWORD kWriteDac = 0x00040000u;
    const bool setOwner = (info & OWNER_SECURITY_INFORMATION) != 0;
    const bool setDacl = (info & DACL_SECURITY_INFORMATION) != 0;
    // The owner flag and the owner pointer must come together, and a DACL flag needs a DACL; a
    // null one is refused. The protection flags cannot be used alone, since at least an owner or a
    // DACL has to be set.
    if (objectType != SE_FILE_OBJECT || (info & ~kKnown) != 0 || (!setDacl && !setOwner) || (setOwner != (owner != nullptr)) ||
        (setOwner && !IsValidSid(owner)) || group || sacl || (setDacl && (!dacl || dacl->AceCount > 1024)))
        return ERROR_INVALID_PARAMETER;
    auto object = detail::lookupHandleAs<detail::FileObject>(handle);
    if (!object) return ERROR_INVALID_HANDLE;
    // The right is checked against the access the handle was opened with, so changing the DACL
    // needs WRITE_DAC and changing the owner needs WRITE_OWNER at open time.
    if (setDacl && (object->grantedAccess() & kWriteDac) == 0) return ERROR_ACCESS_DENIED;
    if (setOwner && (object->grantedAccess() & WRITE_OWNER) == 0) return ERROR_ACCESS_DENIED;
    std::vector<BYTE> newOwner;
    if (setOwner) {
        const BYTE* sid = static_cast<const BYTE*>(owner);
        newOwner.assign(sid, sid + GetLengthSid(owner));
        // Only the caller's own user may be made owner without the restore privilege.
        const std::vector<BYTE> self = standInTokenIsLocalSystem() ? makeSid(5, {18}) : ownerSidForUid(::geteuid());
        if (newOwner != self && !detail::restorePrivilegeEnabled()) return ERROR_INVALID_OWNER;
    }
    struct stat st {};
    if (::fstat(object->fd(), &st) != 0) return win32ErrorFromErrno(errno);
    if (S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED;
    DescriptorFields fields;
    std::string text;
    if (readStoredText({}, object->fd(), text)) {
        if (!parseDescriptorText(text, fields)) return ERROR_INVALID_DATA;
        if (fields.failure) return fields.failure;
    } else {
        fields.hasOwner = true;
        fields.owner = ownerSidForUid(st.st_uid);
        // The derived DACL stays when only the owner changes.
        fields.aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, fields.owner});
        if (st.st_mode & (S_IWGRP | S_IWOTH)) fields.aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, FILE_WRITE_DATA, makeSid(5, {32, 545})});
    }
    if (setOwner) {
        fields.hasOwner = true;
        fields.owner = newOwner;
    }
    if (setDacl) {
        fields.dacl = DescriptorFields::Dacl::List;
        // A new DACL replaces the old one entirely; nothing is merged with the previous entries.
        fields.aces.clear();
        const BYTE* ace = reinterpret_cast<const BYTE*>(dacl) + sizeof(ACL);
        const BYTE* end = reinterpret_cast<const BYTE*>(dacl) + dacl->AclSize;
        for (WORD i = 0; i < dacl->AceCount; ++i) {
            ACE_HEADER header{};
            // The fixed eight bytes, header and mask, must lie within AclSize before they are
            // copied.
            if (ace + 8 > end) return ERROR_INVALID_ACL;
            std::memcpy(&header, ace, sizeof header);
            if (header.AceSize < 8 || ace + header.AceSize > end || !IsValidSid(const_cast<BYTE*>(ace + 8)))
                return ERROR_INVALID_ACL;
            ACCESS_MASK mask = 0;
            std::memcpy(&mask, ace + 4, 4);
            const BYTE* sid = ace + 8;
            fields.aces.push_back({header.AceType, header.AceFlags, mask,
                                   std::vector<BYTE>(sid, sid + GetLengthSid(const_cast<BYTE*>(sid)))});
            ace += header.AceSize;
        }
    }
    if ((info & PROTECTED_DACL_SECURITY_INFORMATION) != 0) fields.protectedDacl = true;
    std::string hostPath;
    const bool unprotect = (info & UNPROTECTED_DACL_SECURITY_INFORMATION) != 0;
    // Removing the protection makes the DACL follow the parent again, so inherited entries are
    // recomputed from the parent's current record. Should the parent have no stored list, only the
    // explicit entries remain.
    if (unprotect) {
        fields.protectedDacl = false;
        if (!hostPathOfFd(object->fd(), hostPath)) return ERROR_INVALID_HANDLE;
        // What the caller passes is explicit; what flows from the parent is computed here.
        std::erase_if(fields.aces, [](const AceEntry& a) { return (a.flags & kInheritedAce) != 0; });
        DescriptorFields parent;
        if (storedFieldsOf(parentHostPath(hostPath), parent)) {
            for (AceEntry& a : inheritedEntries(parent, S_ISDIR(st.st_mode), fields.hasOwner ? fields.owner : std::vector<BYTE>{}))
                fields.aces.push_back(std::move(a));
        }
    }
    std::string stored;
    if (!fieldsText(fields, stored)) return ERROR_INVALID_DATA;
    // An O_PATH descriptor takes no attribute calls of its own: through its /proc name then.
    int result = ::fsetxattr(object->fd(), storeName(), stored.data(), stored.size(), 0);
    if (result != 0 && errno == EBADF)
        result = ::setxattr(("/proc/self/fd/" + std::to_string(object->fd())).c_str(), storeName(), stored.data(),
                            stored.size(), 0);
    if (result != 0) return win32ErrorFromErrno(errno);
    // Runs after the folder's own record has been written and only when hostPath was filled in
    // above. Files have nothing to pass on, and without the unprotect flag the children are not
    // touched.
    if (unprotect && S_ISDIR(st.st_mode)) propagateToChildren(hostPath, fields, 0);
    return ERROR_SUCCESS;
}

// Combines the flags implied by the layout with the stored protection bit. The descriptor is
// always self-relative, because it is one block with offsets.
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL* control,
                                  DWORD* revision) {
    const DescriptorBlock* block = descriptorBlock(descriptor);
    if (!block || !control || !revision) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(SE_SELF_RELATIVE | (block->daclPresent ? SE_DACL_PRESENT : 0) |
                                                        block->control);
    *revision = 1;
    return TRUE;
}

// Succeeds with a null owner when the descriptor has none, so callers must check the pointer as
// well as the result. The pointer belongs to the descriptor and must not be freed separately.
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID* owner, BOOL* ownerDefaulted) {
    const DescriptorBlock* block = descriptorBlock(descriptor);
    if (!block || !owner || !ownerDefaulted) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *owner = block->ownerOffset ? static_cast<BYTE*>(descriptor) + block->ownerOffset : nullptr;
    *ownerDefaulted = FALSE;
    return TRUE;
}

// Two outputs tell three cases apart: absent gives daclPresent FALSE and a null pointer, a null
// DACL gives TRUE and a null pointer, and a list gives TRUE and a pointer into the descriptor.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* daclPresent, ACL** dacl, BOOL* daclDefaulted) {
    const DescriptorBlock* block = descriptorBlock(descriptor);
    if (!block || !daclPresent || !dacl || !daclDefaulted) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *daclPresent = block->daclPresent ? TRUE : FALSE;
    *dacl = block->daclPresent && block->daclOffset
                ? reinterpret_cast<ACL*>(static_cast<BYTE*>(descriptor) + block->daclOffset)
                : nullptr;
    *daclDefaulted = FALSE;
    return TRUE;
}

// Stores the text as given once it has parsed, rather than rebuilding it through fieldsText, so a
// "fail" line survives. Empty text removes the record, after which the file is described from its
// POSIX owner and mode again.
bool setStandInFileSecurity(LPCWSTR path, const std::string& text) {
    std::string host;
    if (!detail::resolvePath(path, host, detail::LastLink::Keep)) return false;
    if (text.empty()) {
        for (const char* name : {kTrustedStore, kUserStore}) {
            // An attribute that is not there, a file system without support, and a namespace this
            // user may not change do not count as failures; any other error stops the removal.
            if (::lremovexattr(host.c_str(), name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EPERM)
                return false;
        }
        return true;
    }
    DescriptorFields check;
    if (!parseDescriptorText(text, check)) return false;
    return ::lsetxattr(host.c_str(), storeName(), text.data(), text.size(), 0) == 0;
}

// Builds a token from the record in a process's environment: its own through getenv, another's
// through /proc. The parsed model and the raw text are both captured, so the handle does not
// follow later changes. A missing variable means the default token.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
    constexpr DWORD kAdjustPrivileges = 0x0020;  // this process's own token only
    // Only these three rights can be requested; TOKEN_ASSIGN_PRIMARY is not among them and has to
    // be obtained through DuplicateTokenEx.
    if (!token || desiredAccess == 0 || (desiredAccess & ~(TOKEN_QUERY | TOKEN_DUPLICATE | kAdjustPrivileges)) != 0 ||
        ((desiredAccess & kAdjustPrivileges) != 0 && process != GetCurrentProcess())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string text;
    std::string session;
    if (process == GetCurrentProcess()) {
        if (const char* own = std::getenv("KOVA_SIM_TOKEN")) text = own;
        if (const char* own = std::getenv("KOVA_SIM_SESSION")) session = own;
    } else {
        const DWORD pid = GetProcessId(process);
        if (pid == 0) return FALSE;
        if (!processTokenRecord(pid, text, session)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    TokenModel model = tokenModelFromText(text.c_str());
    // "fail=open:5" in the target's own record makes opening its token fail with error 5.
    if (DWORD failure = model.failureOf("open")) {
        SetLastError(failure);
        return FALSE;
    }
    *token = detail::insertHandle(std::make_shared<TokenObject>(std::move(model), text, session, desiredAccess));
    return TRUE;
}

// Creates a second token object with the same model, text and session but with the access asked
// for here. Opening with TOKEN_DUPLICATE and duplicating with TOKEN_ASSIGN_PRIMARY yields a handle
// that tokenRecordOf accepts. The original handle stays open and unchanged.
BOOL DuplicateTokenEx(HANDLE existing, DWORD desiredAccess, SECURITY_ATTRIBUTES* attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, HANDLE* newToken) {
    auto object = detail::lookupHandleAs<TokenObject>(existing);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!newToken || attributes || level > SecurityDelegation || (type != TokenPrimary && type != TokenImpersonation)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((object->access() & TOKEN_DUPLICATE) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *newToken = detail::insertHandle(
        std::make_shared<TokenObject>(object->model(), object->text(), object->session(), desiredAccess));
    return TRUE;
}

// Reports the access granted to the handle and whether the token acts as an elevated
// administrator; "standard" overrides "elevated" here. False means the handle is not a token, and
// the outputs are then untouched.
bool detail::tokenAccessOf(HANDLE token, DWORD& access, bool& elevated) {
    auto object = detail::lookupHandleAs<TokenObject>(token);
    if (!object) return false;
    access = object->access();
    elevated = object->model().elevated && !object->model().standardUser;
    return true;
}

// Hands out the raw record and session for a child process, only through a handle that has
// TOKEN_ASSIGN_PRIMARY. One that comes straight from OpenProcessToken lacks that right.
bool detail::tokenRecordOf(HANDLE token, std::string& text, std::string& session) {
    auto object = detail::lookupHandleAs<TokenObject>(token);
    if (!object || (object->access() & TOKEN_ASSIGN_PRIMARY) == 0) return false;
    text = object->text();
    session = object->session();
    return true;
}

// The fixed-size answers go through value and the common copy at the end, while the two that
// contain a pointer to a SID write into the caller's buffer themselves. In both cases a short
// buffer gives ERROR_INSUFFICIENT_BUFFER with the size needed, and the caller calls again.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* info, DWORD length,
                         DWORD* returnLength) {
    auto object = detail::lookupHandleAs<TokenObject>(token);
    if (!object || !returnLength) {
        SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const TokenModel& m = object->model();
    std::vector<BYTE> value;
    switch (infoClass) {
        case TokenElevation:
        case TokenIsAppContainer: {
            const bool elevation = infoClass == TokenElevation;
            if (DWORD failure = m.failureOf(elevation ? "elevation" : "appcontainer")) return SetLastError(failure), FALSE;
            const DWORD flag = (elevation ? m.elevated : m.appContainer) ? 1u : 0u;
            value.resize(4);
            std::memcpy(value.data(), &flag, 4);
            break;
        }
        case TokenElevationType: {
            if (DWORD failure = m.failureOf("elevation-type")) return SetLastError(failure), FALSE;
            // LocalSystem is tested before elevated because "system" sets both flags, yet its
            // elevation type is the default one.
            const DWORD type = m.system || m.standardUser ? TokenElevationTypeDefault
                               : m.elevated               ? TokenElevationTypeFull
                                                          : TokenElevationTypeLimited;
            value.resize(4);
            std::memcpy(value.data(), &type, 4);
            break;
        }
        case TokenUser: {
            const std::vector<BYTE> sid = m.system            ? makeSid(5, {18})
                                          : !m.user.empty() ? m.user
                                                            : ownerSidForUid(::getuid() == 0 ? 1000 : ::getuid());
            const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
            // "user-size=200" reports 200 in place of the real size and refuses smaller buffers.
            // The real size is still checked beside it, so a reported size that is too small
            // cannot cause a write past the buffer.
            const DWORD reported = m.userSize ? m.userSize : needed;
            if (!info || length < reported || length < needed) {
                *returnLength = reported;
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            // Checked after the size, so with "fail=user:5" the first, size-finding call still
            // behaves normally and the second one fails.
            if (DWORD failure = m.failureOf("user")) return SetLastError(failure), FALSE;
            auto* user = static_cast<TOKEN_USER*>(info);
            // The SID is placed directly behind the structure in the same buffer, and User.Sid
            // points to it. It therefore lives as long as the caller's buffer, and a byte copy of
            // that buffer elsewhere would still point at the original.
            BYTE* sidAt = static_cast<BYTE*>(info) + sizeof(TOKEN_USER);
            std::memcpy(sidAt, sid.data(), sid.size());
            user->User.Sid = sidAt;
            user->User.Attributes = 0;
            *returnLength = reported;
            return TRUE;
        }
        case TokenIntegrityLevel: {
            std::vector<BYTE> sid = m.integritySid == 2 ? makeSid(16, {}) : makeSid(16, {m.integrityRid});
            // Zeroing the revision byte keeps the length right but makes IsValidSid refuse the
            // SID. The other variant, with no sub-authority, is valid but has no level to read.
            if (m.integritySid == 1) sid[0] = 0;
            const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_MANDATORY_LABEL) + sid.size());
            if (!info || length < needed) {
                // The size query and the real query have separate failure names, so either of the
                // two calls can be made to fail alone.
                if (DWORD failure = m.failureOf("integrity-size")) return SetLastError(failure), FALSE;
                *returnLength = needed;
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return FALSE;
            }
            if (DWORD failure = m.failureOf("integrity")) return SetLastError(failure), FALSE;
            auto* label = static_cast<TOKEN_MANDATORY_LABEL*>(info);
            BYTE* sidAt = static_cast<BYTE*>(info) + sizeof(TOKEN_MANDATORY_LABEL);
            std::memcpy(sidAt, sid.data(), sid.size());
            label->Label.Sid = sidAt;
            label->Label.Attributes = 0x20;  // SE_GROUP_INTEGRITY
            *returnLength = needed;
            return TRUE;
        }
        default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
    *returnLength = static_cast<DWORD>(value.size());
    if (!info || length < value.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(info, value.data(), value.size());
    return TRUE;
}

// FALSE stands both for a token that is not restricted and for a failed query; on failure the last
// error is set as well.
BOOL IsTokenRestricted(HANDLE token) {
    auto object = detail::lookupHandleAs<TokenObject>(token);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (DWORD failure = object->model().failureOf("restricted")) {
        SetLastError(failure);
        return FALSE;
    }
    return object->model().restricted ? TRUE : FALSE;
}

// The return value says whether the question could be answered, *isMember holds the answer. A null
// token means the current process, read afresh from its environment.
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* isMember) {
    if (!isMember || !sid || !IsValidSid(sid)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TokenModel model;
    if (token == nullptr) {
        model = tokenModelFromEnvironment();
    } else {
        auto object = detail::lookupHandleAs<TokenObject>(token);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        model = object->model();
    }
    if (DWORD failure = model.failureOf("membership")) {
        SetLastError(failure);
        return FALSE;
    }
    // Compares with SIDs under authority 5 only, which is why Everyone, S-1-1-0, has its own
    // comparison below. The length is checked first, so memcmp stays within both SIDs.
    const auto is = [&](std::initializer_list<DWORD> subs) {
        const std::vector<BYTE> known = makeSid(5, subs);
        return GetLengthSid(sid) == known.size() && std::memcmp(sid, known.data(), known.size()) == 0;
    };
    // A SID that none of the cases below knows leaves this false, and the call still succeeds.
    bool member = false;
    // A filtered (not elevated) token keeps Administrators for deny only: no membership.
    if (is({32, 544})) member = (model.elevated || model.system) && !model.withoutAdministrators && !model.standardUser;
    else if (is({18})) member = model.system;
    else if (is({32, 545}) || is({11})) member = true;
    else if (is({4})) member = !model.system;  // INTERACTIVE
    else if (GetLengthSid(sid) == 12 && std::memcmp(sid, makeSid(1, {0}).data(), 12) == 0) member = true;  // Everyone
    *isMember = member ? TRUE : FALSE;
    return TRUE;
}

}  // namespace kova::platform
