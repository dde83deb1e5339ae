// DuplicateHandle of file handles within this process.
#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "files/file_system_internal.h"
#include "kova/platform/processes/handle_duplicate.h"

namespace kova::platform {

// Serves only a copy within this process with DUPLICATE_SAME_ACCESS; other requests fail with
// ERROR_INVALID_PARAMETER before a descriptor is made. The desired access goes unread, since that
// option takes the rights from the source.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, HANDLE* targetHandle,
                     DWORD /*desiredAccess*/, BOOL inheritHandle, DWORD options) {
    if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess() || targetHandle == nullptr ||
        options != DUPLICATE_SAME_ACCESS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto source = detail::lookupHandleAs<detail::FileObject>(sourceHandle);
    if (!source) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // One open file description: the position and the share locks go with it.
    const int copy = ::fcntl(source->fd(), F_DUPFD_CLOEXEC, 3);
    // No descriptor was made, so there is nothing to close, and *targetHandle keeps its old value.
    if (copy < 0) {
        SetLastError(win32ErrorFromErrno(errno));
        return FALSE;
    }
    // The new object carries the source's access fields unchanged; only inheritability is set
    // anew, from the caller's argument.
    auto object = std::make_shared<detail::FileObject>(copy, source->access(), source->grantedAccess());
    object->inheritable.store(inheritHandle != FALSE);
    *targetHandle = detail::insertHandle(std::move(object));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace kova::platform
