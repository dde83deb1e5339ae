// Opening folders and files one component at a time, each relative to its open parent.
#include <cstring>

#include "kova/platform/faults/faults.h"
#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/modules.h"
#include "privileged_input.h"

namespace kova::privileged_input {

namespace p = kova::platform;

namespace {

// Turns the drive letter into its volume device, opens the volume root, then opens one component
// per call relative to the handle before it. Directory and File refer to shared State objects, and
// a State below the root holds its parent, so the folders along a path stay open as long as
// something under them does. A failed step gives an empty object and leaves the reason in the
// thread's last error. The State destructors preserve that error, so a caller can still read it
// once the half-built chain has been released.
constexpr p::DWORD kRootAccess = 0x200A1;
constexpr p::ULONG kFolderOptions = 0x200021;  // directory, synchronous, open reparse point
constexpr p::ULONG kFileOptions = 0x200060;    // non-directory, synchronous, open reparse point
constexpr p::ULONG kObjectFlags = p::OBJ_CASE_INSENSITIVE | p::OBJ_DONT_REPARSE;
constexpr p::DWORD kBadDevice = 1200;
constexpr p::DWORD kProcNotFound = 127;
constexpr p::DWORD kReparseTagInvalid = 4393;
constexpr std::size_t kDeviceBufferUnits = 32768;

bool validHandle(HANDLE handle) { return handle != nullptr && handle != p::INVALID_HANDLE_VALUE; }

// CloseHandle may change the last error, and this runs while a failed open is being unwound, so
// the code the caller will read is saved around it.
void closeKeepingError(HANDLE handle) {
    const p::DWORD error = p::GetLastError();
    p::CloseHandle(handle);
    p::SetLastError(error);
}

// A volume root path already ends in a backslash and a folder path does not, so the separator is
// added just where it is lacking.
std::u16string joined(const std::u16string& folder, std::u16string_view name) {
    std::u16string path = folder;
    if (path.empty() || path.back() != u'\\') path += u'\\';
    path += name;
    return path;
}

// NtCreateFile with the chain's fixed arguments; INVALID_HANDLE_VALUE with the mapped error.
HANDLE nativeOpen(const NativeApi& api, HANDLE root, std::u16string_view name, p::DWORD access, p::ULONG disposition,
                  p::ULONG options, void* securityDescriptor) {
    if (api.NtCreateFile == nullptr || api.RtlNtStatusToDosError == nullptr || name.size() > kMaxPathUnits) {
        p::SetLastError(kProcNotFound);
        return p::INVALID_HANDLE_VALUE;
    }
    // UNICODE_STRING wants a mutable pointer and lengths in bytes, so a name of 5 units is passed
    // as 10. The copy has to live until NtCreateFile returns.
    std::u16string buffer(name);
    p::UNICODE_STRING objectName{static_cast<p::USHORT>(buffer.size() * 2), static_cast<p::USHORT>(buffer.size() * 2),
                                 buffer.data()};
    p::OBJECT_ATTRIBUTES attributes{sizeof(p::OBJECT_ATTRIBUTES), root, &objectName, kObjectFlags, securityDescriptor,
                                    nullptr};
    p::IO_STATUS_BLOCK status{};
    HANDLE handle = nullptr;
    // Sharing read access alone means that, while this handle is open, other opens asking for
    // write or delete access are refused; the open itself fails if such a handle already exists.
    // Code that wants more access to an object must first close the handles held here.
    const p::NTSTATUS result = api.NtCreateFile(&handle, access, &attributes, &status, nullptr, p::FILE_ATTRIBUTE_NORMAL,
                                                p::FILE_SHARE_READ, disposition, options, nullptr, 0);
    // Negative NTSTATUS values are failures. The stray handle is closed before the error is set,
    // so that the close cannot overwrite it.
    if (result < 0) {
        if (validHandle(handle)) p::CloseHandle(handle);
        p::SetLastError(api.RtlNtStatusToDosError(result));
        return p::INVALID_HANDLE_VALUE;
    }
    if (!validHandle(handle)) {
        p::SetLastError(p::ERROR_INVALID_HANDLE);
        return p::INVALID_HANDLE_VALUE;
    }
    return handle;
}

// The components of a relative path given to a walk, with 123 for a bad one.
bool relativeComponents(std::u16string_view relative, std::vector<std::u16string>& components) {
    if (relative.empty() || relative.size() > kMaxPathUnits) {
        p::SetLastError(p::ERROR_INVALID_NAME);
        return false;
    }
    return splitComponents(relative, 0, components);
}

// The name must be the prefix followed by digits and nothing else: \Device\HarddiskVolume3 passes,
// while the bare prefix, a network device or a drive letter mapped onto a folder is refused.
bool isHardDiskVolume(const char16_t* device) {
    constexpr std::u16string_view kPrefix = u"\\Device\\HarddiskVolume";
    const std::u16string_view name(device);
    if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return false;
    for (char16_t c : name.substr(kPrefix.size())) {
        if (c < u'0' || c > u'9') return false;
    }
    return true;
}

}  // namespace

// The parent reference goes first. If it was the last one, the parent's own destructor runs here,
// so a chain with no other owners closes from the root downwards and this handle closes last.
Directory::State::~State() {
    path.clear();
    parent = Directory();
    if (validHandle(handle)) closeKeepingError(handle);
}

File::State::~State() {
    path.clear();
    parent = Directory();
    if (validHandle(handle)) closeKeepingError(handle);
}

// GetProcAddress can yield null, and that is not reported here: nativeOpen checks its two pointers
// on each call and fails with error 127.
NativeApi loadNativeApi() {
    NativeApi api;
    api.QueryDosDeviceW = &p::QueryDosDeviceW;
    if (p::HMODULE ntdll = p::GetModuleHandleW(u"ntdll.dll")) {
        api.NtCreateFile = reinterpret_cast<p::NtCreateFileFunction>(p::GetProcAddress(ntdll, "NtCreateFile"));
        api.RtlNtStatusToDosError =
            reinterpret_cast<p::RtlNtStatusToDosErrorFunction>(p::GetProcAddress(ntdll, "RtlNtStatusToDosError"));
    }
    return api;
}

// SYNCHRONIZE is added because NtCreateFile demands it with the synchronous options, and
// kRootAccess does not contain it.
HANDLE ntOpenRelative(const NativeApi& api, HANDLE root, std::u16string_view name, p::DWORD access, bool folder,
                      p::ULONG disposition, void* securityDescriptor) {
    return nativeOpen(api, root, name, access | p::SYNCHRONIZE, disposition, folder ? kFolderOptions : kFileOptions,
                      securityDescriptor);
}

// The open options make a handle to a link refer to the link itself and not to its target, so the
// reparse attribute is visible here and the object can be refused. A file where a folder is
// wanted, or the reverse, fails with the same error.
bool isPlainDiskObject(HANDLE handle, bool folderWanted) {
    if (p::GetFileType(handle) != p::FILE_TYPE_DISK) {
        p::SetLastError(p::ERROR_FILE_INVALID);
        return false;
    }
    p::FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!p::GetFileInformationByHandleEx(handle, p::FileAttributeTagInfo, &tag, sizeof tag)) return false;
    const bool isFolder = (tag.FileAttributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((tag.FileAttributes & p::FILE_ATTRIBUTE_REPARSE_POINT) != 0 || isFolder != folderWanted) {
        p::SetLastError(p::ERROR_FILE_INVALID);
        return false;
    }
    return true;
}

// The accepted text is a volume root: 11 units of prefix, the 36-unit GUID at positions 11 to 46,
// the brace at 47 and the backslash at 48. A folder deeper in the volume gives a longer path and
// so an empty result.
std::u16string volumeGuidPath(HANDLE handle) {
    std::vector<char16_t> buffer(kDeviceBufferUnits);
    const p::DWORD length =
        p::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<p::DWORD>(buffer.size()), p::VOLUME_NAME_GUID);
    if (length != kVolumeGuidPathUnits) return {};
    const std::u16string text(buffer.data(), length);
    if (text.compare(0, 11, u"\\\\?\\Volume{") != 0 || text[47] != u'}' || text[48] != u'\\') return {};
    return text;
}

bool Directory::empty() const { return !state_ || !validHandle(state_->handle); }
HANDLE Directory::handle() const { return state_ ? state_->handle : nullptr; }
std::u16string Directory::path() const { return empty() ? std::u16string() : state_->path; }

Directory Directory::openAbsolute(std::u16string_view path, const NativeApi& api) {
    std::vector<std::u16string> components;
    if (!parsePath(path, components)) return {};
    if (api.QueryDosDeviceW == nullptr) {
        p::SetLastError(kProcNotFound);
        return {};
    }
    // QueryDosDeviceW takes the drive without a backslash, as in C: for C:\data. parsePath has
    // already made sure that path[0] is a letter.
    const char16_t drive[3] = {path[0], u':', 0};
    std::vector<char16_t> device(kDeviceBufferUnits, u'\0');
    const p::DWORD stored = api.QueryDosDeviceW(drive, device.data(), static_cast<p::DWORD>(device.size()));
    if (stored < 1 || stored > kDeviceBufferUnits - 1) return {};
    device.back() = 0;
    if (!isHardDiskVolume(device.data())) {
        p::SetLastError(kBadDevice);
        return {};
    }
    // The trailing backslash names the root folder of the file system; without it the name would
    // mean the volume device. The name is complete, so no root handle is passed.
    const std::u16string rootName = std::u16string(device.data()) + u"\\";
    HANDLE rootHandle = ntOpenRelative(api, nullptr, rootName, kRootAccess, true, p::FILE_OPEN, nullptr);
    if (rootHandle == p::INVALID_HANDLE_VALUE) return {};
    auto root = std::make_shared<State>();
    // The State owns the handle before the checks that follow, so the early returns close it.
    root->handle = rootHandle;
    root->api = api;
    if (!isPlainDiskObject(rootHandle, true)) return {};
    // Paths are built up from the volume GUID and not from the drive letter, so path() on a folder
    // or file below starts with \\?\Volume{ and still names the same volume if the letter is
    // reassigned.
    root->path = volumeGuidPath(rootHandle);
    if (root->path.empty()) {
        p::SetLastError(kBadDevice);
        return {};
    }
    Directory current(std::move(root));
    for (const std::u16string& component : components) {
        current = openSubdirectory(current, component);
        if (current.empty()) return {};
    }
    return current;
}

// Accepts one component or several, as in a\b. A failure part way returns an empty Directory, and
// the folders opened so far close unless something else holds them.
Directory Directory::openSubdirectory(const Directory& from, std::u16string_view relative) {
    if (from.empty()) return {};
    std::vector<std::u16string> components;
    if (!relativeComponents(relative, components)) return {};
    Directory current = from;
    for (const std::u16string& component : components) {
        const NativeApi& api = current.state_->api;
        HANDLE child = nativeOpen(api, current.state_->handle, component, kFolderAccess, p::FILE_OPEN, kFolderOptions,
                                  nullptr);
        if (child == p::INVALID_HANDLE_VALUE) return {};
        auto state = std::make_shared<State>();
        state->handle = child;
        state->parent = current;
        state->api = api;
        state->path = joined(current.state_->path, component);
        if (!isPlainDiskObject(child, true)) {
            // Replaces whatever isPlainDiskObject reported, so an opened child that is refused
            // here always gives this one code. The State destructor then closes the child without
            // disturbing it.
            p::SetLastError(kReparseTagInvalid);
            return {};
        }
        current = Directory(std::move(state));
    }
    return current;
}

File Directory::openFile(const Directory& from, std::u16string_view relative, std::uint64_t sizeLimit,
                         FileAccess access) {
    if (from.empty()) return {};
    std::vector<std::u16string> components;
    if (!relativeComponents(relative, components)) return {};
    Directory folder = from;
    // The loop stops before the last component: for a\b\c.txt it opens a and then b, and c.txt is
    // opened as a file below. A single name skips the loop and is opened directly in the given
    // folder.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        folder = openSubdirectory(folder, components[i]);
        if (folder.empty()) return {};
    }
    const bool withDelete = access == kReadAndDeleteAccess;
    HANDLE handle = ntOpenRelative(folder.state_->api, folder.state_->handle, components.back(),
                                   withDelete ? kReadDeleteMask : kReadMask, false, p::FILE_OPEN, nullptr);
    if (handle == p::INVALID_HANDLE_VALUE) return {};
    auto state = std::make_shared<File::State>();
    state->handle = handle;
    state->parent = folder;
    state->path = joined(folder.state_->path, components.back());
    state->sizeLimit = sizeLimit;
    state->deleteAccess = withDelete ? 1 : 0;
    File file(std::move(state));
    // The file is handed out only once its type, link count and size have been accepted; otherwise
    // the local File closes the handle on return.
    if (!file.captureIdentity()) return {};
    return file;
}

bool File::empty() const { return !state_ || !validHandle(state_->handle); }
HANDLE File::handle() const { return state_ ? state_->handle : nullptr; }
std::u16string File::path() const { return empty() ? std::u16string() : state_->path; }

// The order matters for a file from a PrivatePackage. Dropping keepAlive_ may destroy the package,
// whose cleanup reopens its files for deletion, and that is refused while this object still keeps
// the read handle open. So the state goes first.
void File::close() {
    state_.reset();
    keepAlive_.reset();
}

bool File::captureIdentity() {
    if (empty() || !isPlainDiskObject(state_->handle, false)) return false;
    p::BY_HANDLE_FILE_INFORMATION info{};
    if (!p::GetFileInformationByHandle(state_->handle, &info)) return false;
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // A second hard link would let the same content be reached under another name, so exactly one
    // link is required. The limit is inclusive: a file of exactly sizeLimit bytes passes.
    if (info.nNumberOfLinks != 1 || size > state_->sizeLimit) {
        p::SetLastError(p::ERROR_FILE_INVALID);
        return false;
    }
    state_->volumeSerial = info.dwVolumeSerialNumber;
    state_->fileIndex = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    state_->size = size;
    state_->identityValid = 1;
    return true;
}

File File::openAbsolute(std::u16string_view path, std::uint64_t sizeLimit, FileAccess access, const NativeApi& api) {
    std::vector<std::u16string> components;
    if (!parsePath(path, components)) return {};
    if (components.empty()) {
        p::SetLastError(p::ERROR_INVALID_NAME);
        return {};
    }
    const std::size_t separator = path.rfind(u'\\');
    // For C:\a.txt the last backslash is at 2 and the holder must keep it, giving C:\. For
    // C:\dir\a.txt it is at 6 and the holder is C:\dir, because parsePath refuses a trailing
    // backslash on anything longer than a root.
    const std::u16string_view holder = separator <= 2 ? path.substr(0, 3) : path.substr(0, separator);
    File file;
    {
        Directory folder = Directory::openAbsolute(holder, api);
        if (folder.empty()) return {};
        // The file's State keeps its own reference to the folder, so the chain stays open after
        // this local goes out of scope.
        file = Directory::openFile(folder, components.back(), sizeLimit, access);
    }
    return file;
}

}  // namespace kova::privileged_input
