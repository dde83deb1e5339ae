// Names, descriptors, sessions and impersonation of the named-pipe stand-in.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "kova/platform/console_session.h"
#include "kova/platform/named_pipe.h"
#include "kova/platform/process.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "named_pipe_internal.h"

namespace kova::platform {

namespace detail {

bool pipeSocketAddress(LPCWSTR name, std::string& abstractName) {
    static constexpr std::u16string_view kPrefix = u"\\\\.\\pipe\\";
    const std::u16string_view text = name != nullptr ? std::u16string_view(name) : std::u16string_view();
    std::string rest;
    // The prefix must match exactly, case included, and at least one character must follow it. The
    // 64-byte limit applies to the UTF-8 form: with 16 hash digits the address takes 1 + 9 + 16 +
    // 6 + 64 = 96 bytes at most, which fits the 108 bytes of a Linux socket path.
    if (text.size() <= kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix ||
        !utf16ToUtf8(text.substr(kPrefix.size()), rest) || rest.find('\0') != std::string::npos || rest.size() > 64) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    const std::string root = simRoot();
    if (root.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    char world[32];
    // Hashing the root gives each world its own short, fixed-width part of the address. Server and
    // client must arrive at the same root string and hash to meet.
    std::snprintf(world, sizeof world, "%016zx", std::hash<std::string>{}(root));
    // The leading NUL puts the address in the abstract namespace, so no file is created for it.
    abstractName = std::string(1, '\0') + "kova-sim/" + world + "/pipe/" + rest;
    return true;
}

// Walks the parenthesised entries one by one: "D:(A;;GA;;;SY)(A;;GA;;;S-1-22-1-1000)" yields uids
// 0 and 1000. An entry without a closing parenthesis fails the whole text, and `uids` may then
// already hold earlier grants.
bool pipeGrantedUids(std::u16string_view sddl, std::vector<uid_t>& uids) {
    uids.clear();
    std::string text;
    if (!utf16ToUtf8(sddl, text) || text.rfind("D:", 0) != 0) return false;
    for (std::size_t open = text.find('('); open != std::string::npos; open = text.find('(', open + 1)) {
        const std::size_t close = text.find(')', open);
        if (close == std::string::npos) return false;
        const std::string ace = text.substr(open + 1, close - open - 1);
        // type;flags;rights;object;inherited object;sid
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t semi; (semi = ace.find(';', start)) != std::string::npos; start = semi + 1)
            fields.push_back(ace.substr(start, semi - start));
        // The text after the last semicolon is a field too, so five semicolons make six fields
        // even when some are empty.
        fields.push_back(ace.substr(start));
        if (fields.size() != 6 || fields[0] != "A") continue;
        const std::string& sid = fields[5];
        // Both the system and the administrators alias stand for root here.
        if (sid == "SY" || sid == "BA") {
            uids.push_back(0);
        } else if (sid.rfind("S-1-22-1-", 0) == 0 && sid.size() > 9) {
            char* end = nullptr;
            const unsigned long uid = std::strtoul(sid.c_str() + 9, &end, 10);
            if (end != nullptr && *end == 0) uids.push_back(static_cast<uid_t>(uid));
        }
    }
    return !uids.empty();
}

bool processEnvironmentValue(pid_t pid, const char* name, std::string& value) {
    std::FILE* in = std::fopen(("/proc/" + std::to_string(pid) + "/environ").c_str(), "rb");
    if (in == nullptr) return false;
    std::string all;
    char chunk[4096];
    // Files under /proc report no useful size, so the text is read in chunks until nothing more
    // comes.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) all.append(chunk, n);
    std::fclose(in);
    const std::string key = std::string(name) + "=";
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        // Compared only at the start of an entry and with the "=" included, so a longer variable
        // name that contains this one does not match. The first match wins.
        if (all.compare(start, key.size(), key) == 0) {
            value = all.substr(start + key.size(), end - start - key.size());
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The whole text must be a decimal number that fits 32 bits: "3" gives 3, while "3x", an empty
// value or 4294967296 gives the fallback.
DWORD processSessionValue(pid_t pid, const char* name, DWORD fallback) {
    std::string text;
    if (!processEnvironmentValue(pid, name, text) || text.empty()) return fallback;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (end == nullptr || *end != 0 || value > 0xFFFFFFFFul) return fallback;
    return static_cast<DWORD>(value);
}

}  // namespace detail

namespace {

// One-shot switches: the call that meets one clears it with exchange, so only that call fails.
std::atomic<bool> failNextRevert{false};
std::atomic<DWORD> failNextSidQuery{0};

struct Impersonation {
    bool active = false;
    DWORD tokenSession = 0;
};
// Kept per thread, so impersonating on one thread leaves the others unaffected.
thread_local Impersonation impersonation;

}  // namespace

void failNextRevertToSelfForTesting() { failNextRevert.store(true); }
void failNextUserSidQueryForTesting(DWORD error) { failNextSidQuery.store(error); }

namespace detail {

BOOL otherProcessSessionId(DWORD processId, DWORD* sessionId) {
    // Tells a process that does not exist, which is an error, from one without the variable, which
    // counts as session 1.
    if (::access(("/proc/" + std::to_string(processId)).c_str(), F_OK) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *sessionId = detail::processSessionValue(static_cast<pid_t>(processId), "KOVA_SIM_SESSION", 1);
    return TRUE;
}

}  // namespace detail

BOOL ImpersonateNamedPipeClient(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid)) return FALSE;
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session)) {
        SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
        return FALSE;
    }
    impersonation.active = true;
    // The token's session may differ from the process's own; without a usable variable the process
    // session is taken. Failures above return before the thread's state changes.
    impersonation.tokenSession = detail::processSessionValue(static_cast<pid_t>(pid), "KOVA_SIM_TOKEN_SESSION", session);
    return TRUE;
}

BOOL RevertToSelf() {
    // A forced failure leaves the impersonation in place, as callers must expect when reverting
    // fails.
    if (failNextRevert.exchange(false)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    impersonation = Impersonation{};
    return TRUE;
}

BOOL getImpersonatedTokenSessionId(DWORD* sessionId) {
    if (!impersonation.active || sessionId == nullptr) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    *sessionId = impersonation.tokenSession;
    return TRUE;
}

BOOL getProcessUserSidString(std::u16string& sid) {
    if (const DWORD error = failNextSidQuery.exchange(0); error != 0) {
        SetLastError(error);
        return FALSE;
    }
    // Builds the form that pipeGrantedUids reads back: effective uid 1000 becomes "S-1-22-1-1000".
    sid = u"S-1-22-1-";
    for (char c : std::to_string(::geteuid())) sid.push_back(static_cast<char16_t>(c));
    return TRUE;
}

}  // namespace kova::platform
