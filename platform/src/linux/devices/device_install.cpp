// The device world's write side (kova/platform/setupapi/device_install.h). What a change does
// to nodes and their drivers is the world's PnP manager's (devices/pnp_manager.h); the calls
// here decide it and wait for it.
#include "kova/platform/setupapi/device_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device_world_internal.h"
#include "devices/pnp_manager.h"
#include "kova/platform/devices/device_world.h"
#include "kova/platform/setupapi/driver_store.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "setupapi/inf_file_bytes.h"
#include "setupapi/inf_parser.h"
#include "sync/handle_table.h"

namespace kova::platform {

namespace {

// The one setup class that SetupDiClassNameFromGuidW can name; it answers ERROR_INVALID_CLASS for
// any other GUID.
constexpr GUID kMediaGuid = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// A list of new elements (SetupDiCreateDeviceInfoList).
class CreationList final : public detail::KernelObject {
public:
    // Stays all zero when the list is created without a class. The class of a new node comes from
    // the argument of SetupDiCreateDeviceInfoW, not from here.
    GUID classGuid{};
    // Nodes that belong to this list alone until registerElement copies one into the device world.
    // The entry stays here after that, so its instance id also stays taken for this list.
    std::vector<pnp::DeviceNode> created;
};

// What one element of a set was told and answered: its class install parameters and the flags
// its last change left.
struct ElementState {
    // The whole parameter structure as raw bytes, header first, so one field can hold either of
    // the two accepted kinds. Empty until SetupDiSetClassInstallParamsW fills it.
    std::vector<BYTE> params;
    // Either 0 or DI_NEEDRESTART; callers read it back through SetupDiGetDeviceInstallParamsW.
    DWORD flags = 0;
};
// Guards elements. The helpers take it only around their map access and release it before anything
// is handed to the manager, so a slow change doesn't hold up other sets.
std::mutex elementsMutex;
// Keyed by set and DevInst together: the same device reached through two sets keeps separate
// parameters and flags.
std::map<std::pair<HDEVINFO, DEVINST>, ElementState> elements;

// Asks whether a loaded fault matches this operation and instance. The number it yields in error
// has no fixed meaning: failsAt makes it the last error, changeProperties a problem code and
// CM_Query_And_Remove_SubTreeW a veto type.
bool fault(const char* operation, const std::u16string& instanceId, DWORD& error) {
    return pnp::detail::matchFault(pnp::detail::loadFaults(), operation, instanceId, error);
}

// Leaves the last error alone when nothing matches, so a caller can put this in front of a step
// and just return its failure value. Operations that concern no single device pass no id.
bool failsAt(const char* operation, const std::u16string& instanceId = {}) {
    DWORD error = 0;
    if (!fault(operation, instanceId, error)) return false;
    SetLastError(error);
    return true;
}

// Accepts any handle the table knows, whatever kind of object is behind it. Calls that need the
// list of new elements look it up as a CreationList instead.
bool validSet(HDEVINFO set) {
    if (set == nullptr || set == INVALID_HANDLE_VALUE || !detail::lookupHandle(set)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// Turns the DevInst of an element into its instance id. Device nodes get their DevInst from an
// empty parent (see devInstOf below), so an instance that has a parent is refused as not being a
// device.
bool elementId(const SP_DEVINFO_DATA* data, std::u16string& id) {
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return false;
    }
    std::u16string parent;
    if (!pnp::detail::instanceOf(data->DevInst, id, parent) || !parent.empty()) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return false;
    }
    return true;
}

bool findNode(const std::u16string& id, pnp::DeviceNode& out) { return pnp::detail::readDevice(id, out); }

// Compares whole ids apart from case, so a wanted id that is only the beginning of a longer one
// doesn't match. A node without hardware ids matches nothing.
bool hasHardwareId(const pnp::DeviceNode& node, std::u16string_view wanted) {
    for (const std::u16string& id : node.hardwareIds) {
        if (inf::equalsNoCase(id, wanted)) return true;
    }
    return false;
}

// DriverVer and the first AddService of the INF.
bool readPackage(LPCWSTR infPath, pnp::BoundPackage& package) {
    std::string bytes;
    DWORD error = 0;
    if (!setupapi::readInfFileBytes(infPath, bytes, error)) {
        SetLastError(error);
        return false;
    }
    inf::Document document;
    unsigned line = 0;
    std::uint32_t parseError = 0;
    if (!inf::parseInf(bytes, document, line, parseError)) {
        SetLastError(parseError);
        return false;
    }
    // A negative index means the section is absent. The version then stays empty and the package
    // is refused further down.
    const int version = document.findSection(u"Version");
    if (version >= 0) {
        for (const inf::Line& entry : document.sections[static_cast<std::size_t>(version)].lines) {
            // The value is a date followed by a version, so an entry with fewer than two fields is
            // skipped. If there are several entries, the last one wins.
            if (entry.hasKey && inf::equalsNoCase(entry.key, u"DriverVer") && entry.fields.size() >= 2) {
                package.driverDate = entry.fields[0];
                package.driverVersion = entry.fields[1];
            }
        }
    }
    // Every section is searched because AddService stands in a section whose name the INF chooses.
    // The test for an empty service keeps the first name found.
    for (const inf::Section& section : document.sections) {
        for (const inf::Line& entry : section.lines) {
            if (package.service.empty() && entry.hasKey && inf::equalsNoCase(entry.key, u"AddService") &&
                !entry.fields.empty()) {
                package.service = entry.fields[0];
            }
        }
    }
    // The version is required because the loaded build is taken from it. A missing service is let
    // through as an empty name.
    if (package.driverVersion.empty()) {
        SetLastError(0xE0000302u);  // ERROR_NO_CATALOG_FOR_OEM_INF stands for an unusable package here
        return false;
    }
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(narrow(package.driverVersion).c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    package.loadedBuild = d;
    return true;
}

std::string instanceText(const std::u16string& id) { return narrow(id); }

// Replaces the flags rather than adding to them, so a later change that needs no restart clears an
// earlier DI_NEEDRESTART.
void setFlags(HDEVINFO set, DEVINST devInst, DWORD flags) {
    std::lock_guard lock(elementsMutex);
    elements[{set, devInst}].flags = flags;
}

// Hands out the stored parameters only if they were set for this very function; those set for
// DIF_REMOVE don't serve a DIF_PROPERTYCHANGE. The bytes are copied and the entry stays, so a call
// can be repeated without setting them again.
bool takeParams(HDEVINFO set, DEVINST devInst, DI_FUNCTION function, std::vector<BYTE>& out) {
    std::lock_guard lock(elementsMutex);
    const auto found = elements.find({set, devInst});
    if (found == elements.end() || found->second.params.size() < sizeof(SP_CLASSINSTALL_HEADER)) return false;
    SP_CLASSINSTALL_HEADER header{};
    // Copied out rather than cast, since the vector holds plain bytes and not a header object.
    std::memcpy(&header, found->second.params.data(), sizeof header);
    if (header.InstallFunction != function) return false;
    out = found->second.params;
    return true;
}

// Publishes an element of the list as a device that is present but has no driver yet, hence the
// failed-install problem. Only the copy is changed; the node in the list keeps its state.
BOOL registerElement(CreationList& list, const std::u16string& id) {
    for (pnp::DeviceNode& node : list.created) {
        if (pnp::deviceKey(node.instanceId) != pnp::deviceKey(id)) continue;
        if (failsAt("register", id)) return FALSE;
        bool exists = false;
        pnp::DeviceNode registered = node;
        registered.present = true;
        registered.bound = false;
        registered.status = pnp::DN_HAS_PROBLEM;
        registered.problem = pnp::CM_PROB_FAILED_INSTALL;
        // The search for a duplicate and the insertion share one callback, so both work on the
        // same node list. A check made before the call could miss a node added in between.
        const bool ok = pnp::updateDevices([&](std::vector<pnp::DeviceNode>& nodes) {
            for (const pnp::DeviceNode& other : nodes) exists = exists || pnp::deviceKey(other.instanceId) == pnp::deviceKey(id);
            if (!exists) nodes.push_back(registered);
        });
        // Tested before exists, which says something only once the callback has run.
        if (!ok) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        if (exists) {
            SetLastError(ERROR_DEVINST_ALREADY_EXISTS);
            return FALSE;
        }
        return TRUE;
    }
    SetLastError(ERROR_NO_SUCH_DEVINST);
    return FALSE;
}

// Carries out DIF_REMOVE. The stored parameters serve only as proof that the caller prepared this
// function; the fields after their header aren't read.
BOOL removeElement(HDEVINFO set, DEVINST devInst, const std::u16string& id) {
    std::vector<BYTE> params;
    if (!takeParams(set, devInst, DIF_REMOVE, params)) {
        SetLastError(ERROR_NO_CLASSINSTALL_PARAMS);
        return FALSE;
    }
    if (failsAt("remove", id)) return FALSE;
    // This fault plays a removal that can't finish while the system runs: the manager gets no
    // request, an empty marker file named after the device key is created, and the caller sees
    // success with DI_NEEDRESTART.
    DWORD ignored = 0;
    if (fault("remove-stays", id, ignored)) {
        // Gone at the next restart (pnp_tool reboot).
        const int marker = ::open(worldPath("pnp/pending-remove-" + narrow(pnp::deviceKey(id))).c_str(),
                                  O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (marker >= 0) ::close(marker);
        setFlags(set, devInst, DI_NEEDRESTART);
        return TRUE;
    }
    if (!pnp::detail::handToManager({"remove " + instanceText(id)})) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // Recorded only after the manager took the request, so a failed removal leaves the earlier
    // flags in place. The fault changes just what the caller is told, not the removal.
    setFlags(set, devInst, fault("remove-restart", id, ignored) ? DI_NEEDRESTART : 0);
    return TRUE;
}

// Carries out DIF_PROPERTYCHANGE. Without an error it ends in one of three ways: only a restart
// flag, a request that gives the device a problem, or a request that restarts it.
BOOL changeProperties(HDEVINFO set, DEVINST devInst, const std::u16string& id) {
    std::vector<BYTE> params;
    if (!takeParams(set, devInst, DIF_PROPERTYCHANGE, params)) {
        SetLastError(ERROR_NO_CLASSINSTALL_PARAMS);
        return FALSE;
    }
    if (failsAt("propchange", id)) return FALSE;
    DWORD value = 0;
    // Nothing goes to the manager on this path, so the device stays as it was and DI_NEEDRESTART
    // is the only trace of the change.
    if (fault("propchange-restart", id, value)) {
        setFlags(set, devInst, DI_NEEDRESTART);
        return TRUE;
    }
    setFlags(set, devInst, 0);
    // The fault's number goes into the request: for ROOT\MEDIA\0000 and 10 the text is "problem
    // ROOT\MEDIA\0000 10". Without the fault it is "restart ROOT\MEDIA\0000".
    const std::string request = fault("propchange-problem", id, value)
                                    ? "problem " + instanceText(id) + " " + std::to_string(value)
                                    : "restart " + instanceText(id);
    if (!pnp::detail::handToManager({request})) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// The handle refers to a CreationList, the kind of set that SetupDiCreateDeviceInfoW and
// DIF_REGISTERDEVICE insist on. Failure is INVALID_HANDLE_VALUE and not null, so callers must
// compare with that.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, void*) {
    if (failsAt("create-list")) return INVALID_HANDLE_VALUE;
    auto list = std::make_shared<CreationList>();
    if (classGuid) list->classGuid = *classGuid;
    HANDLE handle = detail::insertHandle(std::move(list));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL SetupDiClassNameFromGuidW(const GUID* classGuid, WCHAR* className, DWORD classNameSize, DWORD* requiredSize) {
    if (failsAt("class-name")) return FALSE;
    if (!classGuid || !(*classGuid == kMediaGuid)) {
        SetLastError(ERROR_INVALID_CLASS);
        return FALSE;
    }
    const std::u16string name = u"MEDIA";
    // Reported before the buffer is looked at, so a caller can ask for the size without one. Sizes
    // count characters with the terminator: MEDIA needs 6, and a buffer of 5 gets
    // ERROR_INSUFFICIENT_BUFFER.
    if (requiredSize) *requiredSize = static_cast<DWORD>(name.size() + 1);
    if (!className || classNameSize < name.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(className, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

// Makes a new element under a generated instance id. DICD_GENERATE_ID is required, so deviceName
// is only the middle part of the id. The node stays in the list, unseen by the device world, until
// DIF_REGISTERDEVICE.
BOOL SetupDiCreateDeviceInfoW(HDEVINFO set, LPCWSTR deviceName, const GUID* classGuid, LPCWSTR, void*,
                              DWORD creationFlags, SP_DEVINFO_DATA* deviceInfoData) {
    auto list = detail::lookupHandleAs<CreationList>(set);
    if (!list) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!deviceName || !classGuid || !(creationFlags & DICD_GENERATE_ID) || !deviceInfoData ||
        deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(deviceInfoData && deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA) ? ERROR_INVALID_USER_BUFFER
                                                                                        : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (failsAt("create-info")) return FALSE;
    // The world's nodes are needed to keep the generated id clear of devices that are already
    // registered.
    std::vector<pnp::DeviceNode> nodes;
    if (!pnp::readDevices(nodes)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::u16string prefix = u"ROOT\\";
    for (const char16_t* at = deviceName; *at; ++at) prefix.push_back(*at >= u'a' && *at <= u'z' ? *at - 32 : *at);
    prefix += u"\\";
    std::u16string id;
    // Takes the lowest free number, looking at the world and at this list, whose elements the
    // world may not know yet. With 0000 registered and 0001 only in the list, the new id ends in
    // 0002.
    for (unsigned number = 0; id.empty() && number < 10000; ++number) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04u", number);
        const std::u16string candidate = prefix + widen(digits);
        bool taken = false;
        for (const pnp::DeviceNode& node : nodes) taken = taken || pnp::deviceKey(node.instanceId) == pnp::deviceKey(candidate);
        for (const pnp::DeviceNode& node : list->created) taken = taken || pnp::deviceKey(node.instanceId) == pnp::deviceKey(candidate);
        if (!taken) id = candidate;
    }
    pnp::DeviceNode node;
    node.instanceId = id;
    node.classGuid = widen(guidString(*classGuid));
    node.hardwareIds.clear();
    node.present = false;
    list->created.push_back(node);
    deviceInfoData->ClassGuid = *classGuid;
    // Built with an empty parent, the form elementId accepts when the caller passes this structure
    // to the next call.
    deviceInfoData->DevInst = pnp::detail::devInstOf(id, u"");
    deviceInfoData->Reserved = 0;
    return TRUE;
}

// Sets the hardware ids of an element held by the list. This has to come before
// DIF_REGISTERDEVICE, which copies the node: ids set later change the list's entry and not the
// registered device.
BOOL SetupDiSetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData, DWORD property,
                                       const BYTE* buffer, DWORD size) {
    auto list = detail::lookupHandleAs<CreationList>(set);
    if (!list) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::u16string id;
    if (!elementId(deviceInfoData, id)) return FALSE;
    // The size is in bytes: at least one character and a terminator make 4, and an odd count can't
    // be whole UTF-16 units.
    if (property != SPDRP_HARDWAREID || !buffer || size < 4 || size % 2 != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (failsAt("set-hwid", id)) return FALSE;
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), buffer, size);
    std::vector<std::u16string> ids;
    // Splits a list of null-terminated strings: "A\0B\0\0" gives A and B. An empty string ends the
    // list, and so does the end of the buffer, so a last string without a terminator is still
    // taken.
    for (std::size_t at = 0; at < units.size() && units[at] != 0;) {
        const std::size_t end = units.find(u'\0', at);
        ids.push_back(units.substr(at, end == std::u16string::npos ? std::u16string::npos : end - at));
        if (end == std::u16string::npos) break;
        at = end + 1;
    }
    for (pnp::DeviceNode& node : list->created) {
        if (pnp::deviceKey(node.instanceId) == pnp::deviceKey(id)) {
            node.hardwareIds = ids;
            return TRUE;
        }
    }
    SetLastError(ERROR_NO_SUCH_DEVINST);
    return FALSE;
}

// Stores the parameters that a later SetupDiCallClassInstaller for the same function needs. A
// second call replaces the first, while the flags of the element are kept.
BOOL SetupDiSetClassInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData,
                                   const SP_CLASSINSTALL_HEADER* params, DWORD size) {
    if (!validSet(set)) return FALSE;
    std::u16string id;
    if (!elementId(deviceInfoData, id)) return FALSE;
    if (!params || params->cbSize != sizeof(SP_CLASSINSTALL_HEADER) || size < sizeof(SP_CLASSINSTALL_HEADER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // cbSize covers just the header and can't tell the two structures apart, so the full size must
    // match the function exactly. Any other function yields 0 and is refused.
    const DWORD expected = params->InstallFunction == DIF_REMOVE           ? sizeof(SP_REMOVEDEVICE_PARAMS)
                           : params->InstallFunction == DIF_PROPERTYCHANGE ? sizeof(SP_PROPCHANGE_PARAMS)
                                                                           : 0;
    if (expected == 0 || size != expected) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (failsAt("set-params", id)) return FALSE;
    std::lock_guard lock(elementsMutex);
    ElementState& state = elements[{set, deviceInfoData->DevInst}];
    state.params.assign(reinterpret_cast<const BYTE*>(params), reinterpret_cast<const BYTE*>(params) + size);
    return TRUE;
}

// Registration needs a CreationList, because the new node's data exists only there. Removal and
// property change work from the DevInst and the stored parameters, so they take other kinds of set
// too.
BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData) {
    if (!validSet(set)) return FALSE;
    std::u16string id;
    if (!elementId(deviceInfoData, id)) return FALSE;
    if (function == DIF_REGISTERDEVICE) {
        auto list = detail::lookupHandleAs<CreationList>(set);
        if (!list) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return registerElement(*list, id);
    }
    if (function == DIF_REMOVE) return removeElement(set, deviceInfoData->DevInst, id);
    if (function == DIF_PROPERTYCHANGE) return changeProperties(set, deviceInfoData->DevInst, id);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData, SP_DEVINSTALL_PARAMS_W* params) {
    if (!validSet(set)) return FALSE;
    std::u16string id;
    if (!elementId(deviceInfoData, id)) return FALSE;
    if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (failsAt("install-params", id)) return FALSE;
    // An element without an entry has had no change through this set and reports 0.
    DWORD flags = 0;
    {
        std::lock_guard lock(elementsMutex);
        const auto found = elements.find({set, deviceInfoData->DevInst});
        if (found != elements.end()) flags = found->second.flags;
    }
    // Clears everything behind the leading cbSize, so the caller finds zeros in the fields that
    // aren't filled here and keeps the size it passed in.
    std::memset(reinterpret_cast<BYTE*>(params) + sizeof(DWORD), 0, sizeof(SP_DEVINSTALL_PARAMS_W) - sizeof(DWORD));
    params->Flags = flags;
    return TRUE;
}

// Binds a package to every present device with the hardware id: read the INF, copy it to the
// driver store, collect the targets, then hand over a single request. The copy isn't undone when a
// later step fails, for example when no device matches.
BOOL UpdateDriverForPlugAndPlayDevicesW(void*, LPCWSTR hardwareId, LPCWSTR fullInfPath, DWORD installFlags,
                                        BOOL* rebootRequired) {
    if (rebootRequired) *rebootRequired = FALSE;
    if (!hardwareId || !fullInfPath || (installFlags & ~INSTALLFLAG_FORCE) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (failsAt("update-driver")) return FALSE;
    pnp::BoundPackage package;
    // Comes before the copy, so an INF that can't be read or has no version isn't put in the
    // store.
    if (!readPackage(fullInfPath, package)) return FALSE;
    WCHAR destination[260] = {};
    WCHAR* component = nullptr;
    DWORD required = 0;
    if (!SetupCopyOEMInfW(fullInfPath, nullptr, SPOST_PATH, 0, destination, 260, &required, &component)) return FALSE;
    package.publishedName = component ? std::u16string(component) : std::u16string(destination);

    std::vector<pnp::DeviceNode> nodes;
    if (!pnp::readDevices(nodes)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::vector<std::u16string> targets;
    bool switches = false;  // some target is bound to another package now
    for (const pnp::DeviceNode& node : nodes) {
        if (!node.present || !hasHardwareId(node, hardwareId)) continue;
        targets.push_back(node.instanceId);
        // A target without a driver counts as a switch too. When all targets already have this
        // package, update-defer isn't even asked and the update goes ahead at once.
        switches = switches || !node.bound || !inf::equalsNoCase(node.package.publishedName, package.publishedName);
    }
    if (targets.empty()) {
        SetLastError(ERROR_NO_SUCH_DEVICE_FOR_ID);
        return FALSE;
    }
    DWORD ignored = 0;
    const bool defer = switches && fault("update-defer", u"", ignored);
    std::vector<std::string> request = {
        (defer ? "defer " : "bind ") + narrow(package.publishedName) + "|" + narrow(package.driverDate) + "|" +
        narrow(package.driverVersion) + "|" + narrow(package.service) +
        (defer ? std::string() : "|" + std::to_string(package.loadedBuild))};
    for (const std::u16string& id : targets) request.push_back("target " + instanceText(id));
    // A device the user disabled takes the new package but stays disabled.
    for (const pnp::DeviceNode& node : nodes) {
        // A deferred update restarts nothing; its caller is told to reboot instead.
        if (defer || !node.present || !hasHardwareId(node, hardwareId) || node.problem == pnp::CM_PROB_DISABLED) continue;
        request.push_back("restart " + instanceText(node.instanceId));
    }
    if (!pnp::detail::handToManager(request)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // Set only once the manager has accepted the request; every earlier return leaves the FALSE
    // stored at the top.
    if (defer && rebootRequired) *rebootRequired = TRUE;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD CMP_WaitNoPendingInstallEvents(DWORD timeoutMs) { return pnp::waitNoPendingChanges(timeoutMs); }

CONFIGRET CM_Locate_DevNodeW(DEVINST* devInst, LPCWSTR deviceId, ULONG flags) {
    if (!devInst) return CR_INVALID_POINTER;
    *devInst = 0;
    if (flags != CM_LOCATE_DEVNODE_NORMAL) return CR_INVALID_FLAG;
    if (!deviceId || !*deviceId) return CR_INVALID_POINTER;
    DWORD error = 0;
    // The fault's number is returned as the CONFIGRET itself and doesn't pass through the last
    // error.
    if (fault("locate", deviceId, error)) return error;
    pnp::DeviceNode node;
    // A node that is known but not present counts as missing, just like an unknown id.
    if (!findNode(deviceId, node) || !node.present) return CR_NO_SUCH_DEVNODE;
    *devInst = pnp::detail::devInstOf(node.instanceId, u"");
    return CR_SUCCESS;
}

// Asks for a device to be taken away, unless something vetoes it. A veto ends the call before the
// manager hears of it, so the device is left untouched.
CONFIGRET CM_Query_And_Remove_SubTreeW(DEVINST devInst, PNP_VETO_TYPE* vetoType, WCHAR* vetoName, ULONG nameLength,
                                       ULONG flags) {
    if ((flags & ~(CM_REMOVE_UI_NOT_OK | CM_REMOVE_NO_RESTART)) != 0) return CR_INVALID_FLAG;
    std::u16string id, parent;
    if (!pnp::detail::instanceOf(devInst, id, parent) || !parent.empty()) return CR_INVALID_DEVNODE;
    pnp::DeviceNode node;
    if (!findNode(id, node) || !node.present) return CR_NO_SUCH_DEVNODE;
    std::u16string holder;
    DWORD type = 0;
    // A non-empty holder is what marks a veto below, so the fault must supply some text besides
    // its type. The real holder is looked up only if no fault matches.
    if (fault("veto", id, type)) {
        holder = u"knob";
    } else if (pnp::detail::nodeHolder(node, holder)) {
        type = 3;  // PNP_VetoOutstandingOpen
    }
    if (!holder.empty()) {
        if (vetoType) *vetoType = static_cast<PNP_VETO_TYPE>(type);
        if (vetoName && nameLength > 0) {
            // nameLength counts the terminator, so the name is cut to fit: a length of 3 turns
            // "knob" into "kn", and a length of 1 leaves an empty string.
            const std::size_t units = std::min<std::size_t>(holder.size(), nameLength - 1);
            std::memcpy(vetoName, holder.data(), units * sizeof(WCHAR));
            vetoName[units] = 0;
        }
        return CR_REMOVE_VETOED;
    }
    if (!pnp::detail::handToManager({"surprise-remove " + instanceText(id)})) return CR_FAILURE;
    return CR_SUCCESS;
}

bool isCreationList(HDEVINFO set) { return detail::lookupHandleAs<CreationList>(set) != nullptr; }

// Drops all that was stored for a set. Entries left behind would hand their parameters and flags
// to a later set if it got the same handle value.
void forgetElements(HDEVINFO set) {
    std::lock_guard lock(elementsMutex);
    for (auto it = elements.begin(); it != elements.end();) {
        // erase returns the following iterator, so the loop header must not advance as well.
        it = it->first.first == set ? elements.erase(it) : std::next(it);
    }
}

}  // namespace kova::platform
