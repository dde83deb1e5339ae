// Duplicating a handle within this process, for instance into an inheritable copy that a
// child program receives as its standard output (process_create.h, STARTF_USESTDHANDLES).
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

// Both processes must be GetCurrentProcess() and the options exactly DUPLICATE_SAME_ACCESS
// (else FALSE, 87). Stand-in world: only file handles can be duplicated (another object → FALSE,
// 6); the copy shares the file position, the share state and the access of the source, and
// `inheritHandle` decides whether CreateProcessW may hand it to a child.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess, HANDLE* targetHandle,
                     DWORD desiredAccess, BOOL inheritHandle, DWORD options);

}  // namespace kova::platform
