// Names, descriptors, sessions and impersonation of the named-pipe stand-in.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "kova/platform/processes/console_session.h"
#include "kova/platform/pipes/named_pipe.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "pipes/named_pipe_internal.h"

namespace kova::platform {

namespace detail {

// Works out what a pipe name or descriptor means on Linux and who a pipe's client is. A name
// becomes an abstract socket address tied to the current world, and a descriptor the list of uids
// that may connect. A process's sessions come from its environment in /proc or, when that cannot
// be read, from a record the process itself left in the world folder. ImpersonateNamedPipeClient
// keeps the token session found this way in a per-thread record, which
// getImpersonatedTokenSessionId reads until RevertToSelf clears it.
bool pipeSocketAddress(LPCWSTR name, std::string& abstractName) {
    static constexpr std::u16string_view kPrefix = u"\\\\.\\pipe\\";
    const std::u16string_view text = name != nullptr ? std::u16string_view(name) : std::u16string_view();
    std::string rest;
    // The 64-byte limit keeps the address within the 108 bytes of sun_path, which the callers copy
    // into unchecked: 1 zero byte, 9 for "kova-sim/", 16 hex digits, 6 for "/pipe/" and 64 make
    // 96.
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
    std::snprintf(world, sizeof world, "%016zx", std::hash<std::string>{}(root));
    abstractName = std::string(1, '\0') + "kova-sim/" + world + "/pipe/" + rest;
    return true;
}

// Takes the text apart by brackets and semicolons. "D:(A;;GA;;;SY)(A;;GA;;;S-1-22-1-1000)" gives
// two entries of six fields each, and so the uids 0 and 1000. Entries that are not of type A are
// skipped, so a deny entry takes nothing away from the list.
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
        fields.push_back(ace.substr(start));
        if (fields.size() != 6 || fields[0] != "A") continue;
        const std::string& sid = fields[5];
        // SY and BA are SDDL's short forms for Local System and the Administrators group; both
        // stand for root here.
        if (sid == "SY" || sid == "BA") {
            uids.push_back(0);
        } else if (sid.rfind("S-1-22-1-", 0) == 0 && sid.size() > 9) {
            char* end = nullptr;
            // The prefix is nine characters long and the rest must be a number to its end:
            // "S-1-22-1-1000" gives 1000, while "S-1-22-1-10x" stops at the x and grants nothing.
            const unsigned long uid = std::strtoul(sid.c_str() + 9, &end, 10);
            if (end != nullptr && *end == 0) uids.push_back(static_cast<uid_t>(uid));
        }
    }
    return !uids.empty();
}

bool processEnvironment(pid_t pid, std::string& all) {
    all.clear();
    std::FILE* in = std::fopen(("/proc/" + std::to_string(pid) + "/environ").c_str(), "rb");
    if (in == nullptr) return false;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) all.append(chunk, n);
    // fread returns 0 at the end and on an error alike; ferror tells a whole environment from one
    // cut short.
    const bool complete = std::ferror(in) == 0;
    std::fclose(in);
    return complete;
}

bool environmentValue(const std::string& all, const char* name, std::string& value) {
    const std::string key = std::string(name) + "=";
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        // Compared at the start of an entry and with the "=", so looking for "A" matches neither
        // "BA=1" nor "AB=1".
        if (all.compare(start, key.size(), key) == 0) {
            value = all.substr(start + key.size(), end - start - key.size());
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool parseSessionValue(const std::string& text, DWORD& value) {
    // Ten digits are enough for 32 bits and cannot overflow strtoull; 4294967295 passes and
    // 4294967296 fails the range check. On failure value keeps what it held.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long long number = std::strtoull(text.c_str(), nullptr, 10);
    if (number > 0xFFFFFFFFull) return false;
    value = static_cast<DWORD>(number);
    return true;
}

bool parsePublishedSessions(std::string_view text, DWORD& session, DWORD& tokenSession) {
    const std::size_t blank = text.find(' ');
    // The closing newline shows that the record is complete. It also means at least one character
    // follows the blank, so the length below cannot wrap: for "3 0\n" it is 4 - 1 - 2 = 1, the
    // "0".
    if (blank == std::string_view::npos || text.empty() || text.back() != '\n') return false;
    return parseSessionValue(std::string(text.substr(0, blank)), session) &&
           parseSessionValue(std::string(text.substr(blank + 1, text.size() - blank - 2)), tokenSession);
}

}  // namespace detail

namespace {

constexpr const char* kPublishedSessions = "session/clients";

std::string publishedSessionPath(pid_t pid) {
    // The start time is part of the file name because pids are reused: a record left by an ended
    // process does not match a new one with the same pid.
    const unsigned long long start = processStartTicks(static_cast<DWORD>(pid));
    const std::string folder = worldPath(kPublishedSessions);
    if (start == 0 || folder.empty()) return {};
    return folder + "/" + std::to_string(pid) + "." + std::to_string(start);
}

// The effective uid of a running process (from its status, which stays readable when its
// environment does not).
bool processEffectiveUid(pid_t pid, uid_t& uid) {
    std::FILE* in = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (in == nullptr) return false;
    char line[256];
    bool found = false;
    unsigned long real = 0, effective = 0;
    while (!found && std::fgets(line, sizeof line, in) != nullptr) {
        // The second number on the Uid line is the effective uid, which is also the owner given to
        // files the process creates.
        found = std::sscanf(line, "Uid: %lu %lu", &real, &effective) == 2;
    }
    std::fclose(in);
    uid = static_cast<uid_t>(effective);
    return found;
}

// What `pid` published for itself: believed only from a file its own user wrote.
bool publishedSessions(pid_t pid, DWORD& session, DWORD& tokenSession) {
    const std::string path = publishedSessionPath(pid);
    uid_t owner = 0;
    if (path.empty() || !processEffectiveUid(pid, owner)) return false;
    // Opened without following a link, and then checked through the descriptor, so the file whose
    // owner is checked is the very one that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    char text[64] = {};
    const bool owned = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner;
    const ssize_t n = owned ? ::read(fd, text, sizeof text - 1) : -1;
    ::close(fd);
    return n > 0 && detail::parsePublishedSessions(std::string_view(text, static_cast<std::size_t>(n)), session, tokenSession);
}

// A process's session and its token's: from its environment (a missing session is the
// default 1, a missing token session the session), or what it published when the
// environment cannot be read. False when neither is known: an unknown session matches none.
bool clientSessions(pid_t pid, DWORD& session, DWORD& tokenSession) {
    std::string environment;
    // The environment has priority; the record is consulted just when it cannot be read.
    if (!detail::processEnvironment(pid, environment)) return publishedSessions(pid, session, tokenSession);
    std::string text;
    session = 1;
    // An empty value counts as unset, as for the process itself.
    if (detail::environmentValue(environment, "KOVA_SIM_SESSION", text) && !text.empty() &&
        !detail::parseSessionValue(text, session)) {
        return false;
    }
    tokenSession = session;
    // An unreadable token session is 0, which no engine session equals.
    if (detail::environmentValue(environment, "KOVA_SIM_TOKEN_SESSION", text) && !text.empty() &&
        !detail::parseSessionValue(text, tokenSession)) {
        tokenSession = 0;
    }
    return true;
}

}  // namespace

namespace detail {

void publishClientSession() {
    if (!ensureWorldDir(kPublishedSessions)) return;
    const std::string folder = worldPath(kPublishedSessions);
    // Every user's clients publish here; the sticky bit keeps them from replacing each other's.
    ::chmod(folder.c_str(), 01777);
    const pid_t self = ::getpid();
    const std::string path = publishedSessionPath(self);
    if (path.empty()) return;
    // A malformed session of its own is published as none: the client stays unknown.
    DWORD session = 1;
    if (const char* own = std::getenv("KOVA_SIM_SESSION"); own != nullptr && *own != 0 && !parseSessionValue(own, session)) return;
    DWORD tokenSession = session;
    if (const char* token = std::getenv("KOVA_SIM_TOKEN_SESSION"); token != nullptr && *token != 0 && !parseSessionValue(token, tokenSession)) {
        tokenSession = 0;
    }
    const std::string text = std::to_string(session) + " " + std::to_string(tokenSession) + "\n";
    // Written under a temporary name and renamed, so a server reading the final path finds a whole
    // record or none. A failure is silent and leaves the client unpublished.
    const std::string temp = folder + "/." + std::to_string(self) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace detail

namespace {

// Both switches work once: the next call takes the value with exchange and resets it.
std::atomic<bool> failNextRevert{false};
std::atomic<DWORD> failNextSidQuery{0};

struct Impersonation {
    bool active = false;
    DWORD tokenSession = 0;
};
// Per thread, as on Windows: the thread that impersonates has to be the one that queries and
// reverts.
thread_local Impersonation impersonation;

}  // namespace

void failNextRevertToSelfForTesting() { failNextRevert.store(true); }
void failNextUserSidQueryForTesting(DWORD error) { failNextSidQuery.store(error); }

namespace detail {

BOOL otherProcessSessionId(DWORD processId, DWORD* sessionId) {
    // A process that does not exist gets its own error, apart from one whose session cannot be
    // known.
    if (::access(("/proc/" + std::to_string(processId)).c_str(), F_OK) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD tokenSession = 0;
    // clientSessions may have written the default session before it failed, so the output is set
    // to 0 below.
    if (!clientSessions(static_cast<pid_t>(processId), *sessionId, tokenSession)) {
        *sessionId = 0;
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

}  // namespace detail

BOOL ImpersonateNamedPipeClient(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid)) return FALSE;
    DWORD session = 0;
    DWORD tokenSession = 0;
    if (::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0) {
        SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
        return FALSE;
    }
    // A client whose token cannot be read is still impersonated, with a token of session 0
    // that matches no engine.
    if (!clientSessions(static_cast<pid_t>(pid), session, tokenSession)) tokenSession = 0;
    // Set after the checks above, so a failed call leaves an earlier impersonation in force. The
    // thread's real credentials do not change.
    impersonation.active = true;
    impersonation.tokenSession = tokenSession;
    return TRUE;
}

BOOL RevertToSelf() {
    // A forced failure returns before the record is cleared, so the thread is still impersonating,
    // as after a real one.
    if (failNextRevert.exchange(false)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    impersonation = Impersonation{};
    return TRUE;
}

BOOL getImpersonatedTokenSessionId(DWORD* sessionId) {
    // Success with session 0 is possible: it is the token of a client whose sessions could not be
    // determined.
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
    sid = u"S-1-22-1-";
    // The effective uid is the process's own even during impersonation. For uid 1000 the text is
    // S-1-22-1-1000, the form pipeGrantedUids reads back.
    for (char c : std::to_string(::geteuid())) sid.push_back(static_cast<char16_t>(c));
    return TRUE;
}

}  // namespace kova::platform
