/*
 * Keeps a registry of device interfaces as small files under the world folder, one subfolder per
 * interface class, and serves it through SetupDi calls. Publishing writes an entry holding a path
 * and a socket; withdrawing deletes it. Opening a set copies the current entries into a
 * handle-backed object, and later calls walk that copy by index, fetch the path of a chosen member
 * and finally close the handle. Failures are reported through the last-error value.
 */
#include "kova/platform/device_setup.h"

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

#include "handle_table.h"
#include "kova/platform/device_host.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova::platform {

namespace {

std::string classFolder(const GUID& interfaceClass) { return "devinterfaces/" + guidString(interfaceClass); }

// Entries become file names, so slashes are refused, and a leading dot is too, which rules out "."
// and "..".
bool safeEntryName(std::string_view entry) {
    if (entry.empty() || entry.size() > 128 || entry[0] == '.') return false;
    return std::all_of(entry.begin(), entry.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// Lines are matched by prefix, unknown ones are skipped and a repeated key takes the last value.
// Both keys must be present and non-empty, and the path must convert from UTF-8. On failure out
// may be partly filled, so the caller drops it.
bool readEntry(const std::string& file, PublishedInterface& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string line;
    std::string path;
    bool havePath = false;
    bool haveSocket = false;
    while (std::getline(in, line)) {
        if (line.rfind("path=", 0) == 0) {
            path = line.substr(5);
            havePath = true;
        } else if (line.rfind("socket=", 0) == 0) {
            out.socket = line.substr(7);
            haveSocket = true;
        }
    }
    if (!havePath || !haveSocket || out.socket.empty()) return false;
    return utf8ToUtf16(path, out.path) && !out.path.empty();
}

class DeviceInfoSet final : public detail::KernelObject {
public:
    GUID interfaceClass{};
    // A snapshot taken when the set is opened; publishing or withdrawing later does not shift the
    // indexes in use.
    std::vector<PublishedInterface> interfaces;
};

// The returned shared pointer keeps the set alive for the current call even if another thread
// closes the handle meanwhile.
std::shared_ptr<DeviceInfoSet> lookupSet(HDEVINFO set) {
    auto object = detail::lookupHandleAs<DeviceInfoSet>(set);
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

}  // namespace

bool publishDeviceInterface(const GUID& interfaceClass, std::string_view entry, std::u16string_view path,
                            std::string_view socket) {
    // Values are stored one per line, so a newline in the socket or path would split the entry.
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
    // The content goes to a temporary name in the same folder and is renamed over the target, so a
    // reader sees either the old entry or the complete new one. The process id keeps publishers in
    // different processes apart.
    const std::string temp = target + ".tmp." + std::to_string(::getpid());
    const std::string content = "path=" + utf8Path + "\nsocket=" + std::string(socket) + "\n";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return false;
    }
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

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
    // Withdrawing an entry that does not exist is an error here, since unlink fails.
    if (::unlink(target.c_str()) != 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return false;
    }
    return true;
}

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
        // Temporary files of a publish still under way are passed over.
        if (safeEntryName(name) && name.find(".tmp.") == std::string::npos) names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order; sorting gives the same index for the same set of entries.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        PublishedInterface entry;
        entry.entry = name;
        // An entry withdrawn since the folder was read, or malformed, is left out without failing
        // the whole list.
        if (readEntry(folder + "/" + name, entry)) out.push_back(std::move(entry));
    }
    return true;
}

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HANDLE parent, DWORD flags) {
    if (!classGuid || enumerator || parent ||
        (flags != DIGCF_DEVICEINTERFACE && flags != (DIGCF_DEVICEINTERFACE | DIGCF_PRESENT))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_shared<DeviceInfoSet>();
    set->interfaceClass = *classGuid;
    // Every published interface is present: a driver withdraws its interfaces when it stops.
    if (!listDeviceInterfaces(*classGuid, set->interfaces)) return INVALID_HANDLE_VALUE;
    HANDLE handle = detail::insertHandle(std::move(set));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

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
    // Callers count up from 0 until ERROR_NO_MORE_ITEMS. Asking for another class than the set was
    // opened with ends the walk the same way.
    if (!(*interfaceClassGuid == object->interfaceClass) || memberIndex >= object->interfaces.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    interfaceData->InterfaceClassGuid = object->interfaceClass;
    interfaceData->Flags = SPINT_ACTIVE;
    // Stored one higher than the index, so 0 marks a structure that was never filled: member 0
    // becomes 1, and the detail call subtracts 1 again.
    interfaceData->Reserved = static_cast<ULONG_PTR>(memberIndex) + 1;
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detailSize,
                                      DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfoData) {
    auto object = lookupSet(set);
    if (!object) return FALSE;
    if (deviceInfoData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!interfaceData || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || interfaceData->Reserved == 0 ||
        interfaceData->Reserved > object->interfaces.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string& path = object->interfaces[interfaceData->Reserved - 1].path;
    // A path of 10 units needs 11 with its terminator, so 22 bytes beyond the offset of
    // DevicePath.
    const std::size_t bytes = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR);
    const DWORD needed = static_cast<DWORD>(bytes);
    // Reported before the buffer checks, so a first call with no buffer learns the size to
    // allocate for the second.
    if (requiredSize) *requiredSize = needed;
    if (!detail) {
        SetLastError(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // cbSize holds the fixed structure size, whereas detailSize is the real length of the buffer.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (detailSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The path runs on past the declared one-unit array, as on Windows.
    std::memcpy(reinterpret_cast<char*>(detail) + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath), path.c_str(),
                (path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    // The type check keeps this call from closing a handle of some other kind.
    if (!detail::lookupHandleAs<DeviceInfoSet>(set)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(set);
}

}  // namespace kova::platform
