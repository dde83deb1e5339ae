// Making new folders and files below an open folder, by handle and with the caller's descriptor.
#include "kova/platform/files/file_system.h"
#include "privileged_input.h"

namespace kova::privileged_input {

namespace p = kova::platform;

namespace {

// Both null and the invalid value count as no handle.
bool isOpenHandle(HANDLE handle) { return handle != nullptr && handle != p::INVALID_HANDLE_VALUE; }

// Adds a separator only where none is there: "C:\" and "a" give "C:\a", "C:\KOVA" and "a" give
// "C:\KOVA\a".
std::u16string childPath(const std::u16string& folder, std::u16string_view name) {
    std::u16string path = folder;
    if (path.empty() || path.back() != u'\\') path += u'\\';
    path += name;
    return path;
}

// FILE_CREATE below the parent; the invalid handle with the last error set on any refusal.
HANDLE createBelow(const Directory& parent, std::u16string_view name, p::DWORD access, bool folder,
                   void* securityDescriptor) {
    if (parent.empty()) return p::INVALID_HANDLE_VALUE;
    if (!isSafeComponentName(name)) return p::INVALID_HANDLE_VALUE;
    // The descriptor is mandatory, so nothing is created here with default permissions by
    // accident.
    if (securityDescriptor == nullptr) {
        p::SetLastError(p::ERROR_INVALID_PARAMETER);
        return p::INVALID_HANDLE_VALUE;
    }
    // FILE_CREATE fails when the name already exists, so a handle from here belongs to a new
    // object and not to one that was waiting there.
    return ntOpenRelative(parent.state()->api, parent.handle(), name, access, folder, p::FILE_CREATE,
                          securityDescriptor);
}

}  // namespace

bool Directory::createSubdirectory(const Directory& parent, Directory& created, std::u16string_view name,
                                   void* securityDescriptor) {
    // Emptied first and assigned only after the check at the end, so a caller sees either a
    // verified folder or an empty one.
    created = Directory();
    HANDLE handle = createBelow(parent, name, kCreatedFolderAccess, true, securityDescriptor);
    if (!isOpenHandle(handle)) return false;
    auto state = std::make_shared<State>();
    state->handle = handle;
    state->parent = parent;
    state->api = parent.state()->api;
    state->path = childPath(parent.state()->path, name);
    state->created = 1;
    // The state closes the handle when the check refuses it.
    if (!isPlainDiskObject(handle, true)) return false;
    created = Directory(std::move(state));
    return true;
}

// Works like createSubdirectory, but the result is a writable file whose identity must be captured
// before it is handed out.
bool Directory::createFile(const Directory& parent, File& created, std::u16string_view name, std::uint64_t sizeLimit,
                           void* securityDescriptor) {
    created = File();
    HANDLE handle = createBelow(parent, name, kCreatedFileAccess, false, securityDescriptor);
    if (!isOpenHandle(handle)) return false;
    auto state = std::make_shared<File::State>();
    state->handle = handle;
    state->parent = parent;
    state->path = childPath(parent.state()->path, name);
    // Only recorded here; copyFileContents later refuses a source larger than this.
    state->sizeLimit = sizeLimit;
    state->deleteAccess = 1;
    // copyFileContents accepts only a destination that carries this mark.
    state->writable = 1;
    state->created = 1;
    File file(std::move(state));
    // On failure the local file goes out of scope and `created` stays empty.
    if (!file.captureIdentity()) return false;
    created = std::move(file);
    return true;
}

}  // namespace kova::privileged_input
