/*
 * Offers the Windows process-snapshot calls over /proc. Creating a snapshot walks the numeric
 * directories once, drops processes of other worlds and those that have ended, and stores the rest
 * sorted by process id behind a handle. The First and Next calls both go through fill, which
 * copies out one stored entry and advances a cursor kept in the snapshot, so processes started or
 * ended later do not alter an enumeration under way.
 */
#include "kova/platform/processes/toolhelp.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "sync/handle_table.h"
#include "pipes/named_pipe_internal.h"
#include "kova/platform/text.h"

namespace kova::platform {
namespace {

constexpr DWORD kErrorBadLength = 24;

struct SnapshotEntry {
    DWORD pid;
    DWORD parent;
    DWORD threads;
    std::u16string exe;
};

// The entries are complete before the handle exists and stay unchanged afterwards. The mutex
// guards `next`, the cursor shared by callers that use the same handle.
class Snapshot : public detail::KernelObject {
public:
    std::vector<SnapshotEntry> entries;
    std::mutex mutex;
    std::size_t next = 0;
};

// The program's last component; a process whose program cannot be read (a kernel thread,
// or one gone meanwhile) gives its command name, as Windows names such entries.
std::u16string exeName(const std::string& dir) {
    char target[4096];
    // readlink writes no terminator, so one byte is held back for the zero added below.
    const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    std::string name;
    if (n > 0) {
        target[n] = 0;
        std::string path(target);
        // Linux appends this to the link when the running program's file has been removed or
        // replaced. Without the cut, "/usr/bin/app (deleted)" would be listed as "app (deleted)"
        // and a search by name would miss it.
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
            path.resize(path.size() - deleted.size());
        }
        name = path.substr(path.rfind('/') + 1);
    } else {
        std::ifstream comm(dir + "/comm");
        std::getline(comm, name);
    }
    std::u16string out;
    if (!utf8ToUtf16(name, out)) out = widen(name);
    // Leaves room for the terminator that fill copies along with the name into szExeFile.
    if (out.size() >= MAX_PATH) out.resize(MAX_PATH - 1);
    return out;
}

// "pid (comm) state ppid ... num_threads ...": the fields after the command's closing
// parenthesis (the command itself may hold spaces and parentheses).
bool readStatus(const std::string& dir, DWORD& parent, DWORD& threads) {
    const int fd = ::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return false;
    buffer[n] = 0;
    // The last parenthesis is the one that ends the command: in "42 (a) b) S 1 ..." the first
    // would cut the name short and shift the later fields.
    const char* close = std::strrchr(buffer, ')');
    if (!close) return false;
    const char* p = close + 1;
    // Counting goes on from here, so the state is field 3, the parent 4 and the thread count 20.
    // Success is reported on reaching field 20, by which time `parent` has been set too.
    int field = 2;  // the command was field 2
    while (*p) {
        while (*p == ' ') ++p;
        if (!*p) break;
        ++field;
        if (field == 4) parent = static_cast<DWORD>(std::strtoul(p, nullptr, 10));
        if (field == 20) {
            threads = static_cast<DWORD>(std::strtoul(p, nullptr, 10));
            return true;
        }
        while (*p && *p != ' ') ++p;
    }
    return false;
}

// A world is its own machine: its snapshot lists this process and the ones started in the
// same world, never the host's or another world's (worlds run side by side in tests).
bool inThisWorld(pid_t pid, const std::string& root) {
    // An empty root means no world is in force, and nothing is filtered. Otherwise a process whose
    // environment cannot be read is left out, as its world is unknown.
    if (root.empty() || pid == ::getpid()) return true;
    std::string all;
    std::string value;
    return detail::processEnvironment(pid, all) && detail::environmentValue(all, "KOVA_SIM_ROOT", value) &&
           value == root;
}

BOOL fill(HANDLE snapshot, PROCESSENTRY32W* entry, bool first) {
    auto object = detail::lookupHandleAs<Snapshot>(snapshot);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The caller sets dwSize before calling, as on Windows; a mismatch means a different structure
    // layout, so nothing is written.
    if (!entry || entry->dwSize != sizeof(PROCESSENTRY32W)) {
        SetLastError(kErrorBadLength);
        return FALSE;
    }
    std::lock_guard lock(object->mutex);
    if (first) object->next = 0;
    // The cursor stays at the end, so further Next calls keep failing this way until a First call
    // rewinds it.
    if (object->next >= object->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    const SnapshotEntry& e = object->entries[object->next++];
    std::memset(entry, 0, sizeof *entry);
    entry->dwSize = sizeof(PROCESSENTRY32W);
    entry->th32ProcessID = e.pid;
    entry->th32ParentProcessID = e.parent;
    entry->cntThreads = e.threads;
    std::memcpy(entry->szExeFile, e.exe.c_str(), (e.exe.size() + 1) * sizeof(char16_t));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
    if (flags != TH32CS_SNAPPROCESS || processId != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto snapshot = std::make_shared<Snapshot>();
    const char* world = std::getenv("KOVA_SIM_ROOT");
    const std::string root = world != nullptr ? world : "";
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    while (const dirent* d = ::readdir(proc)) {
        char* end = nullptr;
        const unsigned long pid = std::strtoul(d->d_name, &end, 10);
        // Skips names such as "self" or "1a", where parsing stops before the end of the name.
        if (!end || *end != 0 || pid == 0) continue;
        const std::string dir = std::string("/proc/") + d->d_name;
        SnapshotEntry e{static_cast<DWORD>(pid), 0, 0, {}};
        if (!inThisWorld(static_cast<pid_t>(pid), root)) continue;
        if (!readStatus(dir, e.parent, e.threads)) continue;  // ended meanwhile
        e.exe = exeName(dir);
        snapshot->entries.push_back(std::move(e));
    }
    ::closedir(proc);
    // readdir promises no order; sorting makes the enumeration repeatable.
    std::sort(snapshot->entries.begin(), snapshot->entries.end(),
              [](const SnapshotEntry& a, const SnapshotEntry& b) { return a.pid < b.pid; });
    SetLastError(ERROR_SUCCESS);
    return detail::insertHandle(std::move(snapshot));
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) { return fill(snapshot, entry, true); }
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) { return fill(snapshot, entry, false); }

}  // namespace kova::platform
