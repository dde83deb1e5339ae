/*
 * Maps opaque handle values to reference-counted kernel objects and keeps a last-error code for
 * each thread. Inserting puts a shared pointer in one process-wide table under its mutex, lookup
 * hands out a further reference, and closing takes the table's own reference away. An object
 * therefore lives on while some caller still holds the pointer it looked up. A translation from
 * errno values to Windows error codes completes the error side.
 */
#include "handle_table.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace kova::platform {

namespace {

thread_local DWORD tlsLastError = 0;

struct Table {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<detail::KernelObject>> objects;
    std::uintptr_t next = 0x1000;
};

Table& table() {
    static Table* instance = new Table();  // never destroyed: handles may close during exit
    return *instance;
}

}  // namespace

DWORD GetLastError() { return tlsLastError; }
void SetLastError(DWORD code) { tlsLastError = code; }

// The pseudo handle -1 is not entered in the table, so lookupHandle does not resolve it to an
// object.
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

namespace detail {

HANDLE insertHandle(std::shared_ptr<KernelObject> object) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    // Values rise in steps of 4, the first being 0x1004, and are not handed out again after a
    // close, so a stale handle finds nothing instead of a newer object.
    t.next += 4;
    t.objects.emplace(t.next, std::move(object));
    return reinterpret_cast<HANDLE>(t.next);
}

std::shared_ptr<KernelObject> lookupHandle(HANDLE handle) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.objects.end()) return nullptr;
    return it->second;
}

std::shared_ptr<KernelObject> removeHandle(HANDLE handle) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == t.objects.end()) return nullptr;
    // Moved out before the erase so that the object's destructor runs in the caller, after the
    // table's mutex is released.
    auto object = std::move(it->second);
    t.objects.erase(it);
    return object;
}

}  // namespace detail

BOOL CloseHandle(HANDLE handle) {
    auto object = detail::removeHandle(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object.reset();  // the object's destructor releases its descriptors and locks
    return TRUE;
}

// `creatingFile` matters for EEXIST alone; errno values without a case become ERROR_GEN_FAILURE.
DWORD win32ErrorFromErrno(int err, bool creatingFile) {
    switch (err) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EEXIST: return creatingFile ? ERROR_FILE_EXISTS : ERROR_ALREADY_EXISTS;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case EIO: return ERROR_IO_DEVICE;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EBADF: return ERROR_INVALID_HANDLE;
        case EBUSY: return ERROR_BUSY;
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace kova::platform
