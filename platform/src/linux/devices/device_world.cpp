// The device world's state file, its lock and its fault table (see device_world.h).
#include "kova/platform/devices/device_world.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "devices/device_world_internal.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform::pnp {

namespace {



// Keeps the world's device nodes in pnp/devices.json and its injected faults in pnp/faults, both
// replaced by rename so that a reader sees either the old file or the new one. Node readers hold
// pnp/devices.lock shared and writers hold it exclusive; fault reading takes no lock and relies on
// the rename alone. Parsed nodes stay in a per-process cache behind parsedMutex, which is taken
// after the file lock. A change to existing nodes goes through updateDevices, so that its read and
// its write fall under one lock.
std::atomic<unsigned long long> enumerations{0};

// Readers ask this before they build a StateLock, so a world without the folder is answered with
// no lock file opened.
bool worldHasPnp() {
    const std::string folder = worldPath("pnp");
    struct stat st {};
    return !folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Holds pnp/devices.lock (shared or exclusive) for its life.
class StateLock {
public:
    explicit StateLock(bool exclusive) {
        if (!ensureWorldDir("pnp")) return;
        fd_ = ::open(worldPath("pnp/devices.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return;
        // A signal can interrupt the wait, so EINTR tries again. Another error closes the
        // descriptor, which makes held() false; callers must check it, as the constructor cannot
        // report failure.
        while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~StateLock() {
        // Closing is also the unlock: flock belongs to the open file and ends with its last
        // descriptor.
        if (fd_ >= 0) ::close(fd_);
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// An open failure of whatever cause sets `missing`, not just an absent file.
std::string readWhole(const std::string& path, bool& missing) {
    missing = false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        missing = true;
        return {};
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}


// The last parse, kept while the file is the same one: every write renames a new file
// into place, so its inode, size and change time tell a new state.
struct ParsedState {
    std::string path;
    ino_t inode = 0;
    off_t size = -1;
    timespec changed{};
    std::vector<DeviceNode> nodes;
    std::vector<std::u16string> keys;  // deviceKey of each node
};
// Guards `parsed` between threads; the file lock does not, since two threads may both hold it
// shared.
std::mutex parsedMutex;
ParsedState parsed;

// Runs `use` on the current state's nodes under the cache's lock; false when unreadable.
bool withCurrentNodes(
    const std::function<void(const std::vector<DeviceNode>&, const std::vector<std::u16string>&)>& use) {
    const std::string path = worldPath("pnp/devices.json");
    struct stat st {};
    // No file yet is a valid empty state and counts as success; another stat error means
    // unreadable.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        use({}, {});
        return true;
    }
    // Held while `use` runs, because the references point into the cache. `use` must not come back
    // into this function: the mutex is not recursive.
    std::lock_guard lock(parsedMutex);
    if (!(parsed.path == path && parsed.inode == st.st_ino && parsed.size == st.st_size &&
          parsed.changed.tv_sec == st.st_ctim.tv_sec && parsed.changed.tv_nsec == st.st_ctim.tv_nsec)) {
        bool missing = false;
        const std::string text = readWhole(path, missing);
        std::vector<DeviceNode> nodes;
        // A failed parse leaves the cache as it was. Its identity still differs from the file's,
        // so the next call parses again.
        if (!missing && !parseDevices(text, nodes)) return false;
        std::vector<std::u16string> keys;
        for (const DeviceNode& node : nodes) keys.push_back(deviceKey(node.instanceId));
        parsed = {path, st.st_ino, st.st_size, st.st_ctim, std::move(nodes), std::move(keys)};
    }
    use(parsed.nodes, parsed.keys);
    return true;
}

// Hands out a copy, so updateDevices can edit its list without altering the cache.
bool readUnlocked(std::vector<DeviceNode>& out) {
    out.clear();
    return withCurrentNodes([&](const std::vector<DeviceNode>& nodes, const auto&) { out = nodes; });
}

}  // namespace

// A pid alone proves nothing, since the system reuses it; the start ticks must match those
// recorded in the node.
bool driverRuns(const DeviceNode& node) {
    if (node.driverPid <= 0 || node.driverStartTicks == 0) return false;
    if (processStartTicks(static_cast<DWORD>(node.driverPid)) != node.driverStartTicks) return false;
    // A driver that ended and was not reaped yet runs no more.
    std::ifstream stat("/proc/" + std::to_string(node.driverPid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The process name sits in parentheses and may itself hold spaces or ')', so the last ')' is
    // taken. In "812 (a) b) S 1" it is at 9, and the state letter 'S' is at 11.
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool readDevices(std::vector<DeviceNode>& out) {
    out.clear();
    // With a world root set, a missing pnp folder means no devices and succeeds; without a root it
    // fails.
    if (!worldHasPnp()) return !simRoot().empty();
    StateLock lock(false);
    if (!lock.held()) return false;
    return readUnlocked(out);
}

// Replaces the whole list without reading the old one, so a list read earlier and written back
// here can lose another process's change.
bool writeDevices(const std::vector<DeviceNode>& nodes) {
    StateLock lock(true);
    return lock.held() && detail::writeAtomically(worldPath("pnp/devices.json"), devicesText(nodes));
}

bool updateDevices(const std::function<void(std::vector<DeviceNode>&)>& change) {
    StateLock lock(true);
    if (!lock.held()) return false;
    std::vector<DeviceNode> nodes;
    // Leaving here keeps an unreadable file from being overwritten by a list built from nothing.
    if (!readUnlocked(nodes)) return false;
    // Runs under the exclusive lock. A callback that calls readDevices or readDevice would wait
    // for ever, as flock conflicts between separate opens even in one process.
    change(nodes);
    return detail::writeAtomically(worldPath("pnp/devices.json"), devicesText(nodes));
}

// Gives the form in which ids are compared: "USB\A/1" becomes "usb#a#1". Just ASCII letters are
// folded, and the separators cannot be recovered, so the result is no substitute for the stored
// id.
std::u16string deviceKey(const std::u16string& instanceId) {
    std::u16string key = instanceId;
    for (char16_t& unit : key) {
        if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + 32);
        if (unit == u'\\' || unit == u'/') unit = u'#';
    }
    return key;
}

bool addFault(const Fault& fault) {
    // loadFaults splits lines at whitespace, so a space or newline in the operation would shift
    // the fields after it.
    if (fault.operation.empty() || fault.operation.find_first_of(" \n") != std::string::npos) return false;
    StateLock lock(true);
    if (!lock.held()) return false;
    bool missing = false;
    // An absent file reads as empty text, which makes the first fault start the table. Later ones
    // go to the end, and matchFault prefers earlier lines.
    std::string text = readWhole(worldPath("pnp/faults"), missing);
    text += fault.operation + " " + std::to_string(fault.error);
    if (!fault.instanceId.empty()) text += " " + narrow(fault.instanceId);
    text += "\n";
    return detail::writeAtomically(worldPath("pnp/faults"), text);
}

void clearFaults() {
    StateLock lock(true);
    if (lock.held()) ::unlink(worldPath("pnp/faults").c_str());
}

unsigned long long enumerationCount() { return enumerations.load(); }

namespace detail {

bool writeAtomically(const std::string& path, const std::string& content) {
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A short write counts as failure. `ok` stands last in the next two conditions so that fsync
    // and close run even after an error.
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

void countEnumeration() { enumerations.fetch_add(1); }

bool readDevice(const std::u16string& instanceId, DeviceNode& out) {
    if (!worldHasPnp()) return false;
    StateLock lock(false);
    if (!lock.held()) return false;
    const std::u16string key = deviceKey(instanceId);
    bool found = false;
    // An unreadable state leaves `found` false, the same answer as an unknown id; `out` is then
    // untouched.
    withCurrentNodes([&](const std::vector<DeviceNode>& nodes, const std::vector<std::u16string>& keys) {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (keys[i] == key) {
                out = nodes[i];
                found = true;
                return;
            }
        }
    });
    return found;
}

std::vector<Fault> loadFaults() {
    std::vector<Fault> faults;
    if (!worldHasPnp()) return faults;
    bool missing = false;
    const std::string text = readWhole(worldPath("pnp/faults"), missing);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string op, instance;
        unsigned long code = 0;
        if (!(fields >> op >> code)) continue;
        // The instance is optional: when absent it stays empty, which matchFault takes as matching
        // every instance.
        fields >> instance;
        faults.push_back({op, static_cast<DWORD>(code), widen(instance)});
    }
    return faults;
}

bool matchFault(const std::vector<Fault>& faults, const char* operation, const std::u16string& instanceId,
                DWORD& error) {
    for (const Fault& fault : faults) {
        if (fault.operation != operation) continue;
        if (!fault.instanceId.empty() && deviceKey(fault.instanceId) != deviceKey(instanceId)) continue;
        error = fault.error;
        return true;
    }
    return false;
}

}  // namespace detail

}  // namespace kova::platform::pnp
