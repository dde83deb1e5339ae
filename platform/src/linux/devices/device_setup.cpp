/*
 * Stores published device interfaces as small text files, one folder per interface class, and
 * answers the SetupDi calls from snapshots of those files and of the device world.
 * SetupDiGetClassDevsW builds a set of either devices or interfaces and puts it behind a handle;
 * the later calls look that handle up and work on the stored copy, so changes made afterwards
 * don't show in it. The enumeration calls hand out elements whose Reserved field is the position
 * plus one, and the property and detail calls use it to find the entry again. Errors are reported
 * through SetLastError, and SetupDiDestroyDeviceInfoList ends the handle's life.
 */
#include "kova/platform/devices/device_setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "sync/handle_table.h"
#include "devices/device_world_internal.h"
#include "kova/platform/devices/device_host.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform {

const DEVPROPKEY DEVPKEY_Device_DriverVersion = {
    {0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 3};
const DEVPROPKEY DEVPKEY_Device_DriverInfPath = {
    {0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 5};
const DEVPROPKEY DEVPKEY_Device_Service = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 6};

namespace {

std::string classFolder(const GUID& interfaceClass) { return "devinterfaces/" + guidString(interfaceClass); }

// The name becomes the last part of a file path, so a slash must not pass. Refusing a leading dot
// also keeps out "." and "..".
bool safeEntryName(std::string_view entry) {
    if (entry.empty() || entry.size() > 128 || entry[0] == '.') return false;
    return std::all_of(entry.begin(), entry.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// Fields may come in any order, unknown lines are ignored and a repeated field takes its last
// value. Path and socket are required, the device is optional. On failure the output may be half
// filled, so the caller must drop it.
bool readEntry(const std::string& file, PublishedInterface& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string line;
    std::string path;
    bool havePath = false;
    bool haveSocket = false;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test. The substr offsets are the prefix lengths, 5 for "path=".
        if (line.rfind("path=", 0) == 0) {
            path = line.substr(5);
            havePath = true;
        } else if (line.rfind("socket=", 0) == 0) {
            out.socket = line.substr(7);
            haveSocket = true;
        } else if (line.rfind("device=", 0) == 0) {
            out.device = widen(line.substr(7));
        }
    }
    if (!havePath || !haveSocket || out.socket.empty()) return false;
    return utf8ToUtf16(path, out.path) && !out.path.empty();
}

// The snapshot behind an HDEVINFO. It is filled before the handle is made, and the calls here only
// read it afterwards.
class DeviceInfoSet final : public detail::KernelObject {
public:
    bool devices = false;  // an enumerator's devices, else one class's interfaces
    GUID interfaceClass{};
    std::vector<PublishedInterface> interfaces;
    std::vector<pnp::DeviceNode> nodes;  // devices: the listed ones; interfaces: every node
    std::vector<pnp::Fault> faults;
    // What SetupDiEnumDeviceInfo reports past the last device. It is a field so that a configured
    // fault can replace it.
    DWORD enumEndError = ERROR_NO_MORE_ITEMS;
};

// Finds the set's node for a caller's element, or sets the last error and returns null. The
// pointer leads into the set's own vector, so the caller must keep its shared_ptr to the set while
// using it.
const pnp::DeviceNode* elementNode(const DeviceInfoSet& set, const SP_DEVINFO_DATA* data) {
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    std::u16string id, parent;
    // An entry with a parent is a derived child, and sets hold only the devices themselves.
    if (!pnp::detail::instanceOf(data->DevInst, id, parent) || !parent.empty()) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return nullptr;
    }
    const std::u16string key = pnp::deviceKey(id);
    // An element from SetupDiEnumDeviceInfo names its place in the set.
    if (data->Reserved != 0 && data->Reserved <= set.nodes.size() &&
        pnp::deviceKey(set.nodes[data->Reserved - 1].instanceId) == key) {
        return &set.nodes[data->Reserved - 1];
    }
    // Elements without a usable place, such as those filled by SetupDiGetDeviceInterfaceDetailW
    // with Reserved 0, are found by key instead.
    for (const pnp::DeviceNode& node : set.nodes) {
        if (pnp::deviceKey(node.instanceId) == key) return &node;
    }
    SetLastError(ERROR_NO_SUCH_DEVINST);
    return nullptr;
}

// The parse result is dropped on purpose of a simple return: text that is not a GUID raises no
// error here.
GUID classGuidOf(const std::u16string& text) {
    GUID guid{};
    parseGuid(narrow(text), guid);
    return guid;
}

BOOL copyOut(const void* data, DWORD bytes, BYTE* buffer, DWORD bufferSize, DWORD* requiredSize) {
    // The size is stored before the buffer is checked, so a call with a null buffer fails with
    // ERROR_INSUFFICIENT_BUFFER but still tells the caller how many bytes to bring.
    if (requiredSize) *requiredSize = bytes;
    if (!buffer || bufferSize < bytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, data, bytes);
    return TRUE;
}

// The returned shared_ptr keeps the set alive for the whole call, even if another thread closes
// the handle meanwhile.
std::shared_ptr<DeviceInfoSet> lookupSet(HDEVINFO set) {
    auto object = detail::lookupHandleAs<DeviceInfoSet>(set);
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

}  // namespace

// The write side's lists and per-element state (device_install.cpp).
bool isCreationList(HDEVINFO set);
void forgetElements(HDEVINFO set);

// Checks all its input, writes the entry to a temporary file and renames it into place. Publishing
// under an existing entry name replaces that entry.
bool publishDeviceInterface(const GUID& interfaceClass, std::string_view entry, std::u16string_view path,
                            std::string_view socket, std::u16string_view device) {
    // The file holds one field per line, so a newline inside a value would start a new field: a
    // socket of "a\ndevice=b" would be read back as two. Path and device get the same check below,
    // after conversion to UTF-8.
    if (!safeEntryName(entry) || path.empty() || socket.empty() ||
        socket.find('\n') != std::string_view::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string utf8Path;
    if (!utf16ToUtf8(path, utf8Path) || utf8Path.find('\n') != std::string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::string folder = classFolder(interfaceClass);
    if (!ensureWorldDir(folder)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    const std::string target = worldPath(folder + "/" + std::string(entry));
    // The process id keeps two processes that publish the same entry from writing to one temporary
    // file. The ".tmp." part is what listDeviceInterfaces uses to skip it.
    const std::string temp = target + ".tmp." + std::to_string(::getpid());
    std::string content = "path=" + utf8Path + "\nsocket=" + std::string(socket) + "\n";
    std::string utf8Device;
    if (!device.empty()) {
        if (!utf16ToUtf8(device, utf8Device) || utf8Device.find('\n') != std::string::npos) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        content += "device=" + utf8Device + "\n";
    }
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return false;
    }
    // A short write counts as failure, since a cut-off entry must not be renamed into place.
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // The close comes first in the expression so that it runs even after a failed write. Its
    // result counts too, because a write error may surface only there.
    ok = ::close(fd) == 0 && ok;
    // Source and target share a folder, so the rename swaps the file in one step and a reader sees
    // either the old entry or the complete new one.
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Removes the entry file. Withdrawing an entry that doesn't exist is an error, not a silent
// success.
bool withdrawDeviceInterface(const GUID& interfaceClass, std::string_view entry) {
    if (!safeEntryName(entry)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::string target = worldPath(classFolder(interfaceClass) + "/" + std::string(entry));
    if (target.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (::unlink(target.c_str()) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return false;
    }
    return true;
}

// Fills the list from the class folder. A true result with an empty list means nothing is
// published; false means the folder could not be looked up or opened.
bool listDeviceInterfaces(const GUID& interfaceClass, std::vector<PublishedInterface>& out) {
    out.clear();
    const std::string folder = worldPath(classFolder(interfaceClass));
    if (folder.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        if (errno == ENOENT) return true;  // nobody published this class
        SetLastError(win32ErrorFromErrno(errno));
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        // Leaves out files still being written and, through the leading dot rule, the "." and ".."
        // entries.
        if (safeEntryName(name) && name.find(".tmp.") == std::string::npos) names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives no fixed order, so sorting by name keeps member indexes the same between two
    // sets built from the same entries.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        PublishedInterface entry;
        entry.entry = name;
        // An entry that is malformed, or withdrawn since the folder was read, is skipped without
        // failing the whole list.
        if (readEntry(folder + "/" + name, entry)) out.push_back(std::move(entry));
    }
    return true;
}

// Accepts two forms: an enumerator without a class plus DIGCF_ALLCLASSES gives a set of devices,
// and a class without an enumerator plus DIGCF_DEVICEINTERFACE gives a set of interfaces.
// DIGCF_PRESENT may be added to either. Other combinations, or a parent window, fail with
// ERROR_INVALID_PARAMETER.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HANDLE parent, DWORD flags) {
    auto set = std::make_shared<DeviceInfoSet>();
    if (!classGuid && enumerator && !parent &&
        (flags == DIGCF_ALLCLASSES || flags == (DIGCF_ALLCLASSES | DIGCF_PRESENT))) {
        pnp::detail::countEnumeration();
        set->devices = true;
        set->faults = pnp::detail::loadFaults();
        DWORD error = 0;
        if (pnp::detail::matchFault(set->faults, "get-class-devs", u"", error)) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        // The result is not tested, because having no such fault is the normal case and doesn't
        // fail the call.
        pnp::detail::matchFault(set->faults, "enum-end", u"", set->enumEndError);
        std::vector<pnp::DeviceNode> nodes;
        if (!pnp::readDevices(nodes)) {
            SetLastError(ERROR_INVALID_DATA);
            return INVALID_HANDLE_VALUE;
        }
        // Comparing keys rather than raw text makes the enumerator name insensitive to case.
        const std::u16string wanted = pnp::deviceKey(enumerator);
        for (pnp::DeviceNode& node : nodes) {
            if (pnp::deviceKey(node.enumerator) != wanted) continue;
            if ((flags & DIGCF_PRESENT) && !node.present) continue;
            set->nodes.push_back(std::move(node));
        }
        HANDLE handle = detail::insertHandle(std::move(set));
        // Clears any error left on the thread, so a caller that checks the last error after a good
        // call sees success.
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    if (!classGuid || enumerator || parent ||
        (flags != DIGCF_DEVICEINTERFACE && flags != (DIGCF_DEVICEINTERFACE | DIGCF_PRESENT))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    set->interfaceClass = *classGuid;
    // Every published interface is present: a driver withdraws its interfaces when it stops.
    if (!listDeviceInterfaces(*classGuid, set->interfaces)) return INVALID_HANDLE_VALUE;
    set->faults = pnp::detail::loadFaults();
    // The result is ignored because interfaces can be listed without the nodes. They serve later
    // to look up the owner's class and properties.
    pnp::readDevices(set->nodes);
    HANDLE handle = detail::insertHandle(std::move(set));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// Works only on a set of devices. Callers count up from 0 until it fails, then read the last error
// to tell the normal end from a fault.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, SP_DEVINFO_DATA* deviceInfoData) {
    auto object = lookupSet(set);
    if (!object) return FALSE;
    if (!deviceInfoData || deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (!object->devices) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (memberIndex >= object->nodes.size()) {
        SetLastError(object->enumEndError);
        return FALSE;
    }
    const pnp::DeviceNode& node = object->nodes[memberIndex];
    deviceInfoData->ClassGuid = classGuidOf(node.classGuid);
    deviceInfoData->DevInst = pnp::detail::devInstOf(node.instanceId, u"");
    // Stored as index plus one so that 0 can mean "no place known": the first device gets 1, and
    // elementNode subtracts one again.
    deviceInfoData->Reserved = static_cast<ULONG_PTR>(memberIndex) + 1;
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData, DWORD property,
                                       DWORD* propertyRegDataType, BYTE* buffer, DWORD bufferSize,
                                       DWORD* requiredSize) {
    auto object = lookupSet(set);
    if (!object) return FALSE;
    const pnp::DeviceNode* node = elementNode(*object, deviceInfoData);
    if (!node) return FALSE;
    // Hardware ids are the one property answered here; the driver properties go through
    // SetupDiGetDevicePropertyW.
    if (property != SPDRP_HARDWAREID) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    DWORD error = 0;
    // Faults are matched before the value is looked at, so a configured error wins even for a
    // device without hardware ids.
    if (pnp::detail::matchFault(object->faults, "hardware-id", node->instanceId, error)) {
        SetLastError(error);
        return FALSE;
    }
    if (node->hardwareIds.empty()) {
        SetLastError(ERROR_INVALID_DATA);  // the device has no such value
        return FALSE;
    }
    // Builds a list in which each id ends in a zero and one more zero closes the whole. "A" and
    // "BC" become A, 0, B, C, 0, 0: 6 units, or 12 bytes.
    std::u16string multi;
    for (const std::u16string& id : node->hardwareIds) {
        multi += id;
        multi.push_back(0);
    }
    multi.push_back(0);
    if (propertyRegDataType) *propertyRegDataType = REG_MULTI_SZ_TYPE;
    return copyOut(multi.data(), static_cast<DWORD>(multi.size() * sizeof(char16_t)), buffer, bufferSize, requiredSize);
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData, WCHAR* deviceInstanceId,
                                 DWORD deviceInstanceIdSize, DWORD* requiredSize) {
    auto object = lookupSet(set);
    if (!object) return FALSE;
    const pnp::DeviceNode* node = elementNode(*object, deviceInfoData);
    if (!node) return FALSE;
    DWORD error = 0;
    if (pnp::detail::matchFault(object->faults, "instance-id", node->instanceId, error)) {
        SetLastError(error);
        return FALSE;
    }
    // This call counts UTF-16 units, terminator included, where the property calls count bytes. An
    // id of 20 characters needs 21.
    const DWORD units = static_cast<DWORD>(node->instanceId.size() + 1);
    if (requiredSize) *requiredSize = units;
    if (!deviceInstanceId || deviceInstanceIdSize < units) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(deviceInstanceId, node->instanceId.c_str(), units * sizeof(char16_t));
    return TRUE;
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData, const DEVPROPKEY* propertyKey,
                               DEVPROPTYPE* propertyType, BYTE* buffer, DWORD bufferSize, DWORD* requiredSize,
                               DWORD flags) {
    auto object = lookupSet(set);
    if (!object) return FALSE;
    if (!propertyKey || !propertyType || flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const pnp::DeviceNode* node = elementNode(*object, deviceInfoData);
    if (!node) return FALSE;
    // The driver version and INF path keys share one fmtid and differ only in pid, so both parts
    // must be compared.
    auto same = [&](const DEVPROPKEY& key) { return key.fmtid == propertyKey->fmtid && key.pid == propertyKey->pid; };
    const std::u16string* text = nullptr;
    DEVPROPTYPE type = DEVPROP_TYPE_STRING;
    // The three properties come from the driver package, so a device with no bound driver ends in
    // the not-found error below, as does an empty value. The version's type is taken from the node
    // and need not be a string type.
    if (node->bound && same(DEVPKEY_Device_DriverVersion)) {
        text = &node->package.driverVersion;
        type = node->driverVersionType;
    } else if (node->bound && same(DEVPKEY_Device_Service)) {
        text = &node->package.service;
    } else if (node->bound && same(DEVPKEY_Device_DriverInfPath)) {
        text = &node->package.publishedName;
    }
    if (!text || text->empty()) {
        SetLastError(1168);  // ERROR_NOT_FOUND
        return FALSE;
    }
    *propertyType = type;
    // The type is already stored at this point, so a size query learns both the type and the byte
    // count although it fails.
    return copyOut(text->c_str(), static_cast<DWORD>((text->size() + 1) * sizeof(char16_t)), buffer, bufferSize,
                   requiredSize);
}

// Lists interfaces by position and can't be narrowed to one device. A set of devices holds no
// interfaces, so it gives ERROR_NO_MORE_ITEMS at once.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* deviceInfoData, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, SP_DEVICE_INTERFACE_DATA* interfaceData) {
    auto object = lookupSet(set);
    if (!object) return FALSE;
    if (deviceInfoData || !interfaceClassGuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!interfaceData || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (!(*interfaceClassGuid == object->interfaceClass) || memberIndex >= object->interfaces.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    interfaceData->InterfaceClassGuid = object->interfaceClass;
    interfaceData->Flags = SPINT_ACTIVE;
    interfaceData->Reserved = static_cast<ULONG_PTR>(memberIndex) + 1;
    return TRUE;
}

// Turns an enumerated interface into its path and, on request, its owning device. The owner is
// settled before the path is copied, so a missing owner fails the call with no path written.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailSize,
                                      DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfoData) {
    auto object = lookupSet(set);
    if (!object) return FALSE;
    if (deviceInfoData && deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (!interfaceData || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || interfaceData->Reserved == 0 ||
        interfaceData->Reserved > object->interfaces.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string& path = object->interfaces[interfaceData->Reserved - 1].path;
    // Measured from the start of DevicePath rather than from the struct's size, which would count
    // padding and the declared unit as well. A path of 10 units needs the offset plus 11 *
    // sizeof(WCHAR).
    const std::size_t bytes = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR);
    const DWORD needed = static_cast<DWORD>(bytes);
    if (requiredSize) *requiredSize = needed;
    if (!detail) {
        // A null detail with size 0 is the usual size query; a null detail with a nonzero size
        // contradicts itself and gets a different error.
        SetLastError(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // The cbSize field holds the size of the fixed struct, not of the caller's buffer, which is
    // passed in detailSize.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (detailSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (deviceInfoData) {
        const std::u16string& owner = object->interfaces[interfaceData->Reserved - 1].device;
        // The device is optional when publishing, so an interface may have no owner to report.
        if (owner.empty()) {
            SetLastError(ERROR_NO_SUCH_DEVINST);
            return FALSE;
        }
        // Stays all zeros when the owner is not among the set's nodes; the call still succeeds.
        deviceInfoData->ClassGuid = GUID{};
        for (const pnp::DeviceNode& node : object->nodes) {
            if (pnp::deviceKey(node.instanceId) == pnp::deviceKey(owner)) deviceInfoData->ClassGuid = classGuidOf(node.classGuid);
        }
        deviceInfoData->DevInst = pnp::detail::devInstOf(owner, u"");
        // An interface's position says nothing about its owner's place among the nodes, so 0 sends
        // elementNode to its search by key.
        deviceInfoData->Reserved = 0;
    }
    // The path runs on past the declared one-unit array, as on Windows.
    std::memcpy(reinterpret_cast<char*>(detail) + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath), path.c_str(),
                (path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

// Takes both the sets made here and the creation lists of the write side. Any other handle is
// refused, so this call can't close an unrelated object.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    if (!detail::lookupHandleAs<DeviceInfoSet>(set) && !isCreationList(set)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The per-element state is looked up by handle, so it is dropped while the handle is still
    // open.
    forgetElements(set);
    return CloseHandle(set);
}

}  // namespace kova::platform
