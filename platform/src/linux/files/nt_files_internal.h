// The native file entry points that the built-in ntdll.dll exports.
#pragma once

#include "kova/platform/files/nt_files.h"

namespace kova::platform::detail {

NTSTATUS builtinNtCreateFile(HANDLE* fileHandle, DWORD desiredAccess, OBJECT_ATTRIBUTES* attributes,
                             IO_STATUS_BLOCK* ioStatus, LARGE_INTEGER* allocationSize, ULONG fileAttributes,
                             ULONG shareAccess, ULONG disposition, ULONG options, void* eaBuffer, ULONG eaLength);
ULONG builtinRtlNtStatusToDosError(NTSTATUS status);

}  // namespace kova::platform::detail
