/*
 * Finds the ROOT-enumerated device nodes that carry one hardware id and reports their number,
 * identity and health through SetupAPI and the configuration manager. Each search opens its own
 * device set, walks it by index, filters it by hardware id and frees the set on return, so no
 * state is carried between calls. The property readers borrow the caller's set and element, which
 * must come from the same open set. An element's DevInst is the bridge to the configuration
 * manager, which supplies status and child nodes. Some searches see present nodes only, while the
 * installed count takes in ghosts too.
 */
#include "devnode/live_root.h"

#include <cstring>
#include <iterator>

#include "devnode/text_rules.h"
#include "kova/platform/clock.h"
#include "kova/platform/devices/config_manager.h"

namespace kova::devnode {

namespace {

namespace p = kova::platform;

constexpr char16_t kRootHardwareId[] = u"Root\\KovaAudio";
constexpr char16_t kAudioEndpointClass[] = u"{c166523c-fe0c-4a94-a586-f1a80cfbbf3e}";
constexpr p::ULONG kDnStarted = 0x00000008;
constexpr p::ULONG kProblemDisabled = 22;
// Room for 512 UTF-16 units of hardware ids. A longer list makes the property read fail, and the
// device is then not counted as a root.
constexpr p::DWORD kHardwareIdBytes = 1024;
// In bytes, so 64 units; a braced GUID takes 38 and a terminator.
constexpr p::ULONG kClassGuidBytes = 128;

// Leaving out DIGCF_PRESENT adds nodes that are installed but not currently present.
p::HDEVINFO rootDevices(bool presentOnly) {
    return p::SetupDiGetClassDevsW(nullptr, u"ROOT", nullptr,
                                   presentOnly ? (p::DIGCF_PRESENT | p::DIGCF_ALLCLASSES) : p::DIGCF_ALLCLASSES);
}

// SetupDiEnumDeviceInfo rejects an element whose cbSize is not set, so every enumeration step
// starts from one of these.
p::SP_DEVINFO_DATA emptyElement() {
    p::SP_DEVINFO_DATA element{};
    element.cbSize = sizeof element;
    return element;
}

// Destroys the set when it goes out of scope.
class DeviceSet {
public:
    explicit DeviceSet(p::HDEVINFO set) : set_(set) {}
    ~DeviceSet() {
        if (valid()) p::SetupDiDestroyDeviceInfoList(set_);
    }
    // A copy would destroy the same set a second time.
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;
    bool valid() const { return set_ && set_ != p::INVALID_HANDLE_VALUE; }
    p::HDEVINFO get() const { return set_; }

private:
    p::HDEVINFO set_;
};

// Looks at direct children only: the first child, then sibling after sibling until the
// configuration manager has no more. A child whose class, status or id cannot be read is left out
// and the walk goes on.
std::vector<std::u16string> startedEndpointChildren(p::DEVINST root) {
    std::vector<std::u16string> ids;
    p::DEVINST child = 0;
    if (p::CM_Get_Child(&child, root, 0) != p::CR_SUCCESS) return ids;
    for (;;) {
        char16_t classText[kClassGuidBytes / sizeof(char16_t)] = {};
        // The call overwrites this with the size it returned, so it is set again for each child.
        p::ULONG length = kClassGuidBytes;
        std::size_t units = 0;
        const bool read =
            p::CM_Get_DevNode_Registry_PropertyW(child, p::CM_DRP_CLASSGUID, nullptr, classText, &length, 0) == p::CR_SUCCESS;
        while (read && units < std::size(classText) && classText[units] != 0) ++units;
        if (read && equalsIgnoringCase(std::u16string_view(classText, units), kAudioEndpointClass)) {
            p::ULONG status = 0, problem = 0;
            if (p::CM_Get_DevNode_Status(&status, &problem, child, 0) == p::CR_SUCCESS && (status & kDnStarted) &&
                problem == 0) {
                p::ULONG size = 0;
                if (p::CM_Get_Device_ID_Size(&size, child, 0) == p::CR_SUCCESS) {
                    // The reported size leaves out the terminator, hence the extra unit.
                    std::vector<char16_t> id(size + 1, 0);
                    if (p::CM_Get_Device_IDW(child, id.data(), size + 1, 0) == p::CR_SUCCESS && id[0] != 0) {
                        ids.emplace_back(id.data());
                    }
                }
            }
        }
        p::DEVINST next = 0;
        if (p::CM_Get_Sibling(&next, child, 0) != p::CR_SUCCESS) break;
        child = next;
    }
    return ids;
}

}  // namespace

// The property is a list of null-terminated strings closed by an empty one, and a match at any
// position counts.
bool hasRootHardwareId(p::HDEVINFO set, p::SP_DEVINFO_DATA* element) {
    p::BYTE buffer[kHardwareIdBytes] = {};
    if (!p::SetupDiGetDeviceRegistryPropertyW(set, element, p::SPDRP_HARDWAREID, nullptr, buffer, kHardwareIdBytes,
                                              nullptr)) {
        return false;
    }
    // Copied into real char16_t storage, because the byte buffer has no alignment guarantee for
    // 16-bit reads.
    char16_t units[kHardwareIdBytes / 2];
    std::memcpy(units, buffer, sizeof units);
    const std::size_t count = kHardwareIdBytes / 2;
    if (units[0] == 0) return false;
    std::size_t at = 0;
    // Both loops stop at the buffer's end, so a list without its closing null is still read within
    // bounds. For "A" followed by the 14-unit root id, the first pass spans 0 to 1, and the second
    // starts at 2, ends at 16 and matches.
    while (at < count && units[at] != 0) {
        std::size_t end = at;
        while (end < count && units[end] != 0) ++end;
        if (equalsIgnoringCase(std::u16string_view(units + at, end - at), kRootHardwareId)) return true;
        at = end + 1;
    }
    return false;
}

bool readInstanceId(p::HDEVINFO set, p::SP_DEVINFO_DATA* element, std::u16string& out) {
    out.clear();
    p::DWORD required = 0;
    // This sizing call is meant to fail with ERROR_INSUFFICIENT_BUFFER; any other outcome gives no
    // usable length. The length includes the terminator.
    if (p::SetupDiGetDeviceInstanceIdW(set, element, nullptr, 0, &required) ||
        p::GetLastError() != p::ERROR_INSUFFICIENT_BUFFER || required == 0) {
        return false;
    }
    std::vector<char16_t> buffer(required, 0);
    if (!p::SetupDiGetDeviceInstanceIdW(set, element, buffer.data(), required, nullptr)) return false;
    // Guarantees an end for the pointer assignment below.
    buffer.back() = 0;
    out = buffer.data();
    return !out.empty();
}

// Sizes first and reads second, like readInstanceId, but the size is in bytes. The type is checked
// after both calls because the value can change between them. False also covers an empty string,
// and out is then empty.
bool readStringProperty(p::HDEVINFO set, p::SP_DEVINFO_DATA* element, const p::DEVPROPKEY& key, std::u16string& out) {
    out.clear();
    p::DEVPROPTYPE type = 0;
    p::DWORD size = 0;
    if (p::SetupDiGetDevicePropertyW(set, element, &key, &type, nullptr, 0, &size, 0) ||
        p::GetLastError() != p::ERROR_INSUFFICIENT_BUFFER || size < 2 || type != p::DEVPROP_TYPE_STRING) {
        return false;
    }
    std::vector<p::BYTE> buffer(size, 0);
    if (!p::SetupDiGetDevicePropertyW(set, element, &key, &type, buffer.data(), size, nullptr, 0) ||
        type != p::DEVPROP_TYPE_STRING) {
        return false;
    }
    std::u16string text;
    for (std::size_t i = 0; i + 1 < buffer.size(); i += 2) {
        char16_t unit = 0;
        std::memcpy(&unit, buffer.data() + i, 2);
        if (unit == 0) break;
        text.push_back(unit);
    }
    out = std::move(text);
    return !out.empty();
}

// Only the first present match is described; further ones merely raise presentCount, which makes
// the result an error. The details already gathered stay in the returned value when ok is not set.
LiveRoot findLiveRoot() {
    LiveRoot root;
    {
        DeviceSet set(rootDevices(true));
        if (!set.valid()) {
            root.error = u"SetupDiGetClassDevs(live root) failed";
            return root;
        }
        for (p::DWORD index = 0;; ++index) {
            p::SP_DEVINFO_DATA element = emptyElement();
            if (!p::SetupDiEnumDeviceInfo(set.get(), index, &element)) break;
            if (!hasRootHardwareId(set.get(), &element)) continue;
            if (++root.presentCount != 1) continue;
            readInstanceId(set.get(), &element, root.instanceId);
            readStringProperty(set.get(), &element, p::DEVPKEY_Device_DriverVersion, root.driverVersion);
            readStringProperty(set.get(), &element, p::DEVPKEY_Device_Service, root.service);
            readStringProperty(set.get(), &element, p::DEVPKEY_Device_DriverInfPath, root.infPath);
            p::ULONG status = 0, problem = 0;
            if (p::CM_Get_DevNode_Status(&status, &problem, element.DevInst, 0) == p::CR_SUCCESS) {
                root.startedCleanly = (status & kDnStarted) != 0 && problem == 0;
                root.disabled = problem == kProblemDisabled;
            }
            root.endpoints = startedEndpointChildren(element.DevInst);
        }
    }
    // The checks run from the most basic fault to the most specific, so the error names the first
    // one that applies: two roots are reported as multiple even if the first is stopped.
    if (root.presentCount == 0) {
        root.error = u"no present Root\\KovaAudio devnode";
    } else if (root.presentCount > 1) {
        root.error = u"multiple present Root\\KovaAudio devnodes";
    } else if (root.instanceId.empty()) {
        root.error = u"present KOVA root has no device instance id";
    } else if (root.startedCleanly) {
        sortIgnoringCase(root.endpoints);
        root.ok = true;
    } else {
        root.error = u"present KOVA root is not started cleanly";
    }
    return root;
}

long long countInstalledRoots() {
    DeviceSet set(rootDevices(false));
    if (!set.valid()) return -1;
    long long count = 0;
    for (p::DWORD index = 0;; ++index) {
        p::SP_DEVINFO_DATA element = emptyElement();
        if (!p::SetupDiEnumDeviceInfo(set.get(), index, &element)) {
            // A broken enumeration gives -1 rather than the partial count, so that 0 really means
            // none installed.
            return p::GetLastError() == p::ERROR_NO_MORE_ITEMS ? count : -1;
        }
        if (hasRootHardwareId(set.get(), &element)) ++count;
    }
}

// True means the list is complete. On false, out may hold the ids read so far, and
// pruneDuplicateRoots therefore treats false as a failure rather than as a short list.
bool listPresentRoots(std::vector<std::u16string>& out) {
    out.clear();
    DeviceSet set(rootDevices(true));
    if (!set.valid()) return false;
    for (p::DWORD index = 0;; ++index) {
        p::SP_DEVINFO_DATA element = emptyElement();
        if (!p::SetupDiEnumDeviceInfo(set.get(), index, &element)) {
            // The last error is taken before sorting or freeing the set can overwrite it.
            const bool ended = p::GetLastError() == p::ERROR_NO_MORE_ITEMS;
            sortIgnoringCase(out);
            return ended;
        }
        if (!hasRootHardwareId(set.get(), &element)) continue;
        std::u16string id;
        if (!readInstanceId(set.get(), &element, id)) {
            sortIgnoringCase(out);
            return false;
        }
        out.push_back(std::move(id));
    }
}

// On false, problem holds the last code read, or 0 if no status could be read at all.
bool pollRootStarted(std::uint32_t timeoutMs, std::uint32_t& problem) {
    problem = 0;
    const p::ULONGLONG deadline = p::GetTickCount64() + timeoutMs;
    for (;;) {
        {
            // A device set is a snapshot, so each pass opens a new one to notice a root that has
            // just appeared. The inner scope frees it before the sleep.
            DeviceSet set(rootDevices(true));
            if (set.valid()) {
                for (p::DWORD index = 0;; ++index) {
                    p::SP_DEVINFO_DATA element = emptyElement();
                    if (!p::SetupDiEnumDeviceInfo(set.get(), index, &element)) break;
                    if (!hasRootHardwareId(set.get(), &element)) continue;
                    p::ULONG status = 0, code = 0;
                    if (p::CM_Get_DevNode_Status(&status, &code, element.DevInst, 0) == p::CR_SUCCESS) {
                        if ((status & kDnStarted) && code == 0) return true;
                        problem = code;
                    }
                    break;  // the first root only
                }
            }
        }
        // Tested after the look at the device, so a timeout of 0 still gets one check.
        if (p::GetTickCount64() >= deadline) return false;
        p::Sleep(500);
    }
}

}  // namespace kova::devnode
