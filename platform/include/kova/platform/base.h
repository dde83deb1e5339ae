// Win32-shaped base types, error numbers and the thread-local last error.
// Product code reaches the operating system only through kova::platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kova::platform {

using WCHAR = char16_t;
using LPCWSTR = const char16_t*;
using LPWSTR = char16_t*;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using BOOL = int;
using UINT = unsigned int;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using HRESULT = std::int32_t;
using NTSTATUS = std::int32_t;
using HANDLE = void*;

// BOOL is a plain int, so a non-zero result other than 1 also means success; test against zero or
// FALSE, not for equality with TRUE.
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// All bits set rather than null, so a null check does not catch it. It is a const and not a
// constexpr because a reinterpret_cast cannot appear in a constant expression.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Win32 error numbers the product branches on or words in its texts.
constexpr DWORD ERROR_SUCCESS = 0;
// The same value as ERROR_SUCCESS, so the two cannot both be case labels in one switch.
constexpr DWORD NO_ERROR = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_IO_DEVICE = 1117;
// From here the numbers no longer ascend; search the whole list before adding one.
constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_DIRECTORY = 267;
// Distinct from ERROR_INSUFFICIENT_BUFFER (122): CryptDecodeObjectEx reports a short buffer with
// this one, so a size retry has to test for the number its call uses.
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_DEV_NOT_EXIST = 55;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
constexpr DWORD ERROR_NOT_LOCKED = 158;
constexpr DWORD ERROR_NOACCESS = 998;
constexpr DWORD ERROR_FILE_INVALID = 1006;
constexpr DWORD ERROR_NO_TOKEN = 1008;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
constexpr DWORD ERROR_WORKING_SET_QUOTA = 1453;
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
// Shares its bits with INFINITE, but this is a wait's result and INFINITE is a timeout argument.
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
// Equal to ERROR_NO_MORE_ITEMS, and a process may really exit with 259, so this exit code alone
// does not prove that it still runs.
constexpr DWORD STILL_ACTIVE = 259;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
// The unsigned literal does not fit a signed 32-bit value; the cast keeps its bits, and the set
// top bit makes the result negative, which FAILED relies on.
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);

// Keeps the low 16 bits of the code and puts 0x8007 above them: 1168 (0x490) becomes 0x80070490.
// Zero needs its own branch, or success would turn into the failure 0x80070000. Pass plain Win32
// numbers only, since an HRESULT would lose its upper half: 0x80004005 would come out as
// 0x80074005.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
    return code == 0 ? S_OK : static_cast<HRESULT>((code & 0x0000FFFFu) | 0x80070000u);
}
// Only the sign counts, so S_FALSE (1) succeeds too; compare with S_OK where the difference
// matters.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Read it straight after the call that failed, before another call on the same thread can replace
// it.
DWORD GetLastError();
void SetLastError(DWORD code);

// Maps an errno value to the Win32 error Windows would report for the same failure.
// `creating` distinguishes EEXIST of a create-new file (80) from other EEXIST (183).
DWORD win32ErrorFromErrno(int err, bool creatingFile = false);

// Closes any handle of the layer (file, event, process, ...). Unknown handle → FALSE, 6.
BOOL CloseHandle(HANDLE handle);

// Pseudo handles.
HANDLE GetCurrentProcess();

}  // namespace kova::platform
