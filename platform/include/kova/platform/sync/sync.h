// Events and waits on kernel objects (events, processes).
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

struct SECURITY_ATTRIBUTES;

constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Unnamed events are private to the process. A name "Global\X" is machine-wide,
// "Local\X" (or a name without prefix) belongs to this process's session; names are
// case-sensitive. A named event exists only while some process holds a handle to it.
// Opening an existing name gives a handle to it and sets ERROR_ALREADY_EXISTS (its
// reset mode and state are kept). Non-null `attributes` → NULL, 87.
HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);

constexpr DWORD CREATE_EVENT_MANUAL_RESET = 0x1;
constexpr DWORD CREATE_EVENT_INITIAL_SET = 0x2;

// As CreateEventW, with the handle's access asked for and a security descriptor (from
// ConvertStringSecurityDescriptorToSecurityDescriptorW) that a named event keeps: it is in force
// from the creation on, and every open of the name, the creating one included, is checked
// against it (a right it does not grant → NULL, ERROR_ACCESS_DENIED). An unnamed event takes
// no attributes (→ NULL, 87), nor does an inheritable handle.
HANDLE CreateEventExW(SECURITY_ATTRIBUTES* attributes, LPCWSTR name, DWORD flags, DWORD desiredAccess);

// `desiredAccess` is EVENT_MODIFY_STATE and/or SYNCHRONIZE (or EVENT_ALL_ACCESS);
// handle inheritance is not supported (TRUE → NULL, 87). No such event → NULL with
// ERROR_FILE_NOT_FOUND; the name of an object of another type → NULL, 6; a right the
// event's descriptor does not grant this token → NULL, 5.
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);

// Need EVENT_MODIFY_STATE (else FALSE, 5).
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Stand-in world: time-outs other than 0 and INFINITE run on the scaled clock (clock.h).
// Waits need SYNCHRONIZE on every handle (else WAIT_FAILED, 5). A signalled auto-reset
// event is consumed by exactly one wait.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Wait-any only: `waitAll` must be FALSE (else WAIT_FAILED, 87). Returns
// WAIT_OBJECT_0 + the lowest index of a signalled handle, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Stand-in for an event handle duplicated into this process by another one: wraps an
// event descriptor received from that process (the handle takes ownership of `fd`).
// NULL with ERROR_INVALID_HANDLE when `fd` is not an event descriptor.
HANDLE eventFromDescriptor(int fd, bool manualReset);

}  // namespace kova::platform
