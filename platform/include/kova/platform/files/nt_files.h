// The native file open of ntdll.dll (NtCreateFile) and its status translation
// (RtlNtStatusToDosError), reached as on Windows: GetModuleHandleW(u"ntdll.dll") and
// GetProcAddress (system_modules.h). Also the volume side of paths: QueryDosDeviceW.
//
// Stand-in world: NtCreateFile opens names relative to an open folder handle, or absolute
// device paths "\Device\HarddiskVolumeN\..." of the world's drive table (drives.conf, see
// file_identity.h). A component is matched as Windows matches it: the exact name first, else
// the one name that differs only in case (two such names → STATUS_OBJECT_NAME_INVALID). With
// OBJ_DONT_REPARSE no symbolic link is followed anywhere; with FILE_OPEN_REPARSE_POINT a link
// in the last component is opened itself (its attributes carry FILE_ATTRIBUTE_REPARSE_POINT).
// Every handle, folders included, takes part in the share-mode arbitration.
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/nt_status.h"
#include "kova/platform/clock.h"  // LARGE_INTEGER
#include "kova/platform/faults/faults.h"  // ULONG_PTR
#include "kova/platform/sync/sync.h"    // SYNCHRONIZE

namespace kova::platform {

using USHORT = std::uint16_t;

struct UNICODE_STRING {
    USHORT Length;  // bytes, without a terminator
    USHORT MaximumLength;
    char16_t* Buffer;
};

struct OBJECT_ATTRIBUTES {
    ULONG Length;  // sizeof(OBJECT_ATTRIBUTES), 48
    HANDLE RootDirectory;
    UNICODE_STRING* ObjectName;
    ULONG Attributes;
    void* SecurityDescriptor;
    void* SecurityQualityOfService;
};
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        void* Pointer;
    };
    ULONG_PTR Information;
};

constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;
constexpr ULONG OBJ_DONT_REPARSE = 0x1000;

// Access rights of native opens.
constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_TRAVERSE = 0x0020;
constexpr DWORD READ_CONTROL = 0x00020000u;

// Dispositions.
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;

// Create options.
constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr ULONG FILE_OPEN_REPARSE_POINT = 0x00200000;

// Information values of a successful open.
constexpr ULONG_PTR FILE_OPENED = 1;
constexpr ULONG_PTR FILE_CREATED = 2;

constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033u);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035u);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003Au);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = static_cast<NTSTATUS>(0xC0000043u);
constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BAu);
constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103u);
constexpr NTSTATUS STATUS_REPARSE_POINT_ENCOUNTERED = static_cast<NTSTATUS>(0xC000050Bu);

constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_REPARSE_POINT_ENCOUNTERED = 4395;

using NtCreateFileFunction = NTSTATUS (*)(HANDLE* fileHandle, DWORD desiredAccess, OBJECT_ATTRIBUTES* objectAttributes,
                                          IO_STATUS_BLOCK* ioStatusBlock, LARGE_INTEGER* allocationSize,
                                          ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition,
                                          ULONG createOptions, void* eaBuffer, ULONG eaLength);
using RtlNtStatusToDosErrorFunction = ULONG (*)(NTSTATUS status);

// The device names of a drive ("C:"): the world's device name followed by two NULs (a list
// of one). The count of units stored, terminators included; 0 with the last error: an
// unknown drive 2, a buffer too small 122, another name 87.
DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD maxUnits);

// Test hook: how many NtCreateFile calls this process made.
unsigned long long ntCreateFileCallsForTesting();

}  // namespace kova::platform
