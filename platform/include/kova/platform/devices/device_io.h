// Opening a driver's device interface and sending it control codes (DeviceIoControl,
// METHOD_BUFFERED only).
#pragma once

#include <cstdint>

#include "kova/platform/base.h"
#include "kova/platform/files/file_system.h"  // access rights, share modes, dispositions

namespace kova::platform {

struct OVERLAPPED;  // only null is accepted

constexpr DWORD FILE_DEVICE_UNKNOWN = 0x00000022;
constexpr DWORD METHOD_BUFFERED = 0;
constexpr DWORD FILE_ANY_ACCESS = 0;
constexpr DWORD FILE_READ_ACCESS = 0x0001;
constexpr DWORD FILE_WRITE_ACCESS = 0x0002;

constexpr DWORD CTL_CODE(DWORD deviceType, DWORD function, DWORD method, DWORD access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}


// True for a device-interface path ("\\?\…#{class}…"), which CreateFileW opens through
// openDeviceInterface.
bool isDeviceInterfacePath(LPCWSTR fileName);

// CreateFileW's route for device-interface paths. Access: GENERIC_READ and/or
// GENERIC_WRITE; disposition OPEN_EXISTING; flags 0 or FILE_ATTRIBUTE_NORMAL; security
// attributes and template null (else 87). No such present interface, or its driver
// gone → ERROR_FILE_NOT_FOUND; a driver that refuses the open → its error. Closing the
// handle ends the driver's session: it drops what it kept for this handle, and views it
// mapped through the handle are unmapped.
HANDLE openDeviceInterface(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                           SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                           DWORD flagsAndAttributes, HANDLE templateFile);

// Synchronous, METHOD_BUFFERED codes only (else 87); `overlapped` null, `bytesReturned`
// given (else 87). A code's FILE_READ_ACCESS / FILE_WRITE_ACCESS bits need GENERIC_READ /
// GENERIC_WRITE on the handle (else 5). Input and output may be the same buffer; on
// failure nothing is written to the output and *bytesReturned is 0, except for
// ERROR_MORE_DATA, whose partial output is returned. A driver that went away →
// ERROR_DEVICE_NOT_CONNECTED; not a device handle → ERROR_INVALID_FUNCTION; unknown
// handle → ERROR_INVALID_HANDLE.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, OVERLAPPED* overlapped);

}  // namespace kova::platform
