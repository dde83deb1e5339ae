// The device world's state file, its lock and its fault table (see device_world.h).
#include "kova/platform/device_world.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "device_world_internal.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform::pnp {

namespace {

using nlohmann::json;

// Limits for parseDevices; exceeding one refuses the whole state instead of cutting it short. The
// text limit counts UTF-8 bytes, not characters, so 400 three-byte characters (1,200 bytes) are
// too long.
constexpr std::size_t kMaxStateBytes = 4u << 20;
constexpr std::size_t kMaxNodes = 4096;
constexpr std::size_t kMaxText = 1024;

std::atomic<unsigned long long> enumerations{0};

// Readers ask this first because taking a StateLock creates the folder, and a read should not
// change the world.
bool worldHasPnp() {
    const std::string folder = worldPath("pnp");
    struct stat st {};
    return !folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Holds pnp/devices.lock (shared or exclusive) for its life.
class StateLock {
public:
    // Any failure leaves fd_ at -1, so callers must test held() before they touch the state. The
    // lock sits on a file of its own, since devices.json is replaced by rename and a lock on it
    // would stay with the old file. Each object opens its own descriptor, so locks also exclude
    // threads of one process, and a thread taking a second, conflicting lock would wait for
    // itself.
    explicit StateLock(bool exclusive) {
        if (!ensureWorldDir("pnp")) return;
        fd_ = ::open(worldPath("pnp/devices.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return;
        while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~StateLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool text16(const json& value, std::u16string& out) {
    if (!value.is_string()) return false;
    const std::string& utf8 = value.get_ref<const std::string&>();
    return utf8.size() <= kMaxText && utf8ToUtf16(utf8, out);
}

// A missing key succeeds and leaves the output at its default; a key of the wrong type fails.
bool optionalText(const json& object, const char* key, std::u16string& out) {
    const auto it = object.find(key);
    return it == object.end() || text16(*it, out);
}

bool optionalNumber(const json& object, const char* key, std::uint32_t& out) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    // Negative and fractional numbers are refused, and so is anything above 32 bits: 4294967296
    // would otherwise be stored as 0.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    return true;
}

bool optionalBool(const json& object, const char* key, bool& out) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

std::string utf8(const std::u16string& text) { return narrow(text); }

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

bool writeAtomically(const std::string& path, const std::string& content) {
    // Threads of one process would share this temporary name, so callers hold the exclusive
    // StateLock.
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // Flushing before the rename keeps a crash from leaving the final name on a file whose content
    // never reached the disk.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// The last parse, kept while the file is the same one: every write renames a new file
// into place, so its inode, size and change time tell a new state.
struct ParsedState {
    std::string path;
    ino_t inode = 0;
    off_t size = -1;
    timespec changed{};
    // nodes and keys share their indexes, so they must be replaced together.
    std::vector<DeviceNode> nodes;
    std::vector<std::u16string> keys;  // deviceKey of each node
};
// Guards parsed between threads, while StateLock guards the files between processes as well.
// StateLock is taken first, then this mutex; the opposite order could deadlock.
std::mutex parsedMutex;
ParsedState parsed;

// Runs `use` on the current state's nodes under the cache's lock; false when unreadable.
bool withCurrentNodes(
    const std::function<void(const std::vector<DeviceNode>&, const std::vector<std::u16string>&)>& use) {
    const std::string path = worldPath("pnp/devices.json");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // No file yet means no devices, which is a valid state; other stat errors are failures.
        if (errno != ENOENT) return false;
        use({}, {});
        return true;
    }
    // Held until use returns, so use must not come back into this function, and the references it
    // gets must not outlive the call.
    std::lock_guard lock(parsedMutex);
    if (!(parsed.path == path && parsed.inode == st.st_ino && parsed.size == st.st_size &&
          parsed.changed.tv_sec == st.st_ctim.tv_sec && parsed.changed.tv_nsec == st.st_ctim.tv_nsec)) {
        bool missing = false;
        const std::string text = readWhole(path, missing);
        std::vector<DeviceNode> nodes;
        // Returning here leaves the previous cache as it was; its key does not match the bad file,
        // so the next call tries again.
        if (!missing && !parseDevices(text, nodes)) return false;
        std::vector<std::u16string> keys;
        for (const DeviceNode& node : nodes) keys.push_back(deviceKey(node.instanceId));
        parsed = {path, st.st_ino, st.st_size, st.st_ctim, std::move(nodes), std::move(keys)};
    }
    use(parsed.nodes, parsed.keys);
    return true;
}

// The caller must already hold a StateLock; the nodes are copied because the cache may be replaced
// afterwards.
bool readUnlocked(std::vector<DeviceNode>& out) {
    out.clear();
    return withCurrentNodes([&](const std::vector<DeviceNode>& nodes, const auto&) { out = nodes; });
}

}  // namespace

// The counterpart of parseDevices: a key renamed here must be renamed there, since an absent
// optional key is silently read as its default.
std::string devicesText(const std::vector<DeviceNode>& nodes) {
    json list = json::array();
    for (const DeviceNode& n : nodes) {
        json ids = json::array();
        for (const std::u16string& id : n.hardwareIds) ids.push_back(utf8(id));
        json extras = json::array();
        for (const ExtraChild& c : n.extraChildren) {
            extras.push_back({{"instanceId", utf8(c.instanceId)}, {"class", utf8(c.classGuid)}, {"started", c.started},
                              {"problem", c.problem}});
        }
        json node = {{"instanceId", utf8(n.instanceId)}, {"enumerator", utf8(n.enumerator)},
                     {"class", utf8(n.classGuid)},       {"hardwareIds", ids},
                     {"present", n.present},             {"status", n.status},
                     {"problem", n.problem},             {"driverVersionType", n.driverVersionType},
                     {"extraChildren", extras},          {"driverPid", n.driverPid}};
        // Whether the package object exists is itself the stored flag: parseDevices sets bound
        // when it finds one.
        if (n.bound) {
            node["package"] = {{"publishedName", utf8(n.package.publishedName)},
                               {"driverDate", utf8(n.package.driverDate)},
                               {"driverVersion", utf8(n.package.driverVersion)},
                               {"service", utf8(n.package.service)},
                               {"loadedBuild", n.package.loadedBuild}};
        }
        list.push_back(std::move(node));
    }
    return json{{"nodes", list}}.dump(2) + "\n";
}

// Nodes are gathered in a local list and handed over only at the end, so one bad entry refuses the
// whole text and out stays empty.
bool parseDevices(const std::string& text, std::vector<DeviceNode>& out) {
    out.clear();
    if (text.size() > kMaxStateBytes) return false;
    const json root = json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return false;
    const auto list = root.find("nodes");
    if (list == root.end() || !list->is_array() || list->size() > kMaxNodes) return false;
    std::vector<DeviceNode> nodes;
    for (const json& item : *list) {
        if (!item.is_object()) return false;
        DeviceNode n;
        const auto id = item.find("instanceId");
        // The id is what readDevice looks nodes up by, so it is the one required key of a node.
        if (id == item.end() || !text16(*id, n.instanceId) || n.instanceId.empty()) return false;
        std::uint32_t pid = 0;
        if (!optionalText(item, "enumerator", n.enumerator) || !optionalText(item, "class", n.classGuid) ||
            !optionalBool(item, "present", n.present) || !optionalNumber(item, "status", n.status) ||
            !optionalNumber(item, "problem", n.problem) ||
            !optionalNumber(item, "driverVersionType", n.driverVersionType) || !optionalNumber(item, "driverPid", pid)) {
            return false;
        }
        // The mask clears the top bit so the result fits a non-negative int: 2147483649 becomes 1.
        n.driverPid = static_cast<int>(pid & 0x7FFFFFFF);
        if (const auto ids = item.find("hardwareIds"); ids != item.end()) {
            if (!ids->is_array() || ids->size() > 64) return false;
            for (const json& hw : *ids) {
                std::u16string entry;
                if (!text16(hw, entry)) return false;
                n.hardwareIds.push_back(std::move(entry));
            }
        }
        if (const auto extras = item.find("extraChildren"); extras != item.end()) {
            if (!extras->is_array() || extras->size() > 256) return false;
            for (const json& e : *extras) {
                ExtraChild c;
                if (!e.is_object()) return false;
                const auto cid = e.find("instanceId");
                if (cid == e.end() || !text16(*cid, c.instanceId) || c.instanceId.empty() ||
                    !optionalText(e, "class", c.classGuid) || !optionalBool(e, "started", c.started) ||
                    !optionalNumber(e, "problem", c.problem)) {
                    return false;
                }
                n.extraChildren.push_back(std::move(c));
            }
        }
        if (const auto package = item.find("package"); package != item.end()) {
            if (!package->is_object()) return false;
            n.bound = true;
            if (!optionalText(*package, "publishedName", n.package.publishedName) ||
                !optionalText(*package, "driverDate", n.package.driverDate) ||
                !optionalText(*package, "driverVersion", n.package.driverVersion) ||
                !optionalText(*package, "service", n.package.service) ||
                !optionalNumber(*package, "loadedBuild", n.package.loadedBuild)) {
                return false;
            }
        }
        nodes.push_back(std::move(n));
    }
    out = std::move(nodes);
    return true;
}

bool readDevices(std::vector<DeviceNode>& out) {
    out.clear();
    // Without the folder there are no devices: success with an empty list if a world root is set,
    // failure if there is none.
    if (!worldHasPnp()) return !simRoot().empty();
    StateLock lock(false);
    if (!lock.held()) return false;
    return readUnlocked(out);
}

// Replaces the whole state without looking at the old one, so changes made by others since the
// caller's read are lost; updateDevices is for changes based on the current state.
bool writeDevices(const std::vector<DeviceNode>& nodes) {
    StateLock lock(true);
    return lock.held() && writeAtomically(worldPath("pnp/devices.json"), devicesText(nodes));
}

bool updateDevices(const std::function<void(std::vector<DeviceNode>&)>& change) {
    // One exclusive lock spans reading, changing and writing, so no other update can fall between.
    // change must not call anything that takes a StateLock, such as readDevices, or it would wait
    // for ever. An unreadable state is left alone.
    StateLock lock(true);
    if (!lock.held()) return false;
    std::vector<DeviceNode> nodes;
    if (!readUnlocked(nodes)) return false;
    change(nodes);
    return writeAtomically(worldPath("pnp/devices.json"), devicesText(nodes));
}

// Makes ids comparable whatever their case or separators: ROOT\NET/01 becomes root#net#01. Only
// ASCII letters are folded; other letters stay as they are.
std::u16string deviceKey(const std::u16string& instanceId) {
    std::u16string key = instanceId;
    for (char16_t& unit : key) {
        if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + 32);
        if (unit == u'\\' || unit == u'/') unit = u'#';
    }
    return key;
}

bool addFault(const Fault& fault) {
    // Fields are split at whitespace when read back, so an empty operation or one with a space or
    // newline would shift the fields.
    if (fault.operation.empty() || fault.operation.find_first_of(" \n") != std::string::npos) return false;
    StateLock lock(true);
    if (!lock.held()) return false;
    bool missing = false;
    std::string text = readWhole(worldPath("pnp/faults"), missing);
    text += fault.operation + " " + std::to_string(fault.error);
    if (!fault.instanceId.empty()) text += " " + utf8(fault.instanceId);
    text += "\n";
    return writeAtomically(worldPath("pnp/faults"), text);
}

void clearFaults() {
    StateLock lock(true);
    if (lock.held()) ::unlink(worldPath("pnp/faults").c_str());
}

unsigned long long enumerationCount() { return enumerations.load(); }

namespace detail {

// Counts for this process only and is not stored in the world.
void countEnumeration() { enumerations.fetch_add(1); }

// False covers a missing folder, an unreadable state and an unknown id alike, and out is then
// unchanged.
bool readDevice(const std::u16string& instanceId, DeviceNode& out) {
    if (!worldHasPnp()) return false;
    StateLock lock(false);
    if (!lock.held()) return false;
    const std::u16string key = deviceKey(instanceId);
    bool found = false;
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
    // Read without a StateLock: addFault renames a complete file into place, so an opened file is
    // one whole version.
    const std::string text = readWhole(worldPath("pnp/faults"), missing);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string op, instance;
        unsigned long code = 0;
        // Lines without an operation and a number are skipped. A missing id leaves instance empty,
        // which matchFault takes as every device.
        if (!(fields >> op >> code)) continue;
        fields >> instance;
        faults.push_back({op, static_cast<DWORD>(code), widen(instance)});
    }
    return faults;
}

// The first match in file order wins, so an earlier general fault hides a later one for a single
// device. Ids are compared as device keys, and error is left alone when nothing matches.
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
