// Page size, working-set limits, page locking, thread stack limits and the layout of
// loaded images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kova/platform/base.h"

namespace kova::platform {

// Marks a heap block the program leaves allocated on purpose (an instance abandoned after a
// fault, state a stuck thread may still use) and everything reachable from it, so that a leak
// check does not report it. Does nothing outside leak-checking builds.
void KeepAbandoned(const void* block) noexcept;
// While one lives, what this thread allocates is left out of leak reports: for calls into a
// plug-in's own start-up, whose allocations the plug-in owns. Nothing outside leak-checking builds.
class LeakChecksPausedHere {
public:
    LeakChecksPausedHere() noexcept;
    ~LeakChecksPausedHere();
    LeakChecksPausedHere(const LeakChecksPausedHere&) = delete;
    LeakChecksPausedHere& operator=(const LeakChecksPausedHere&) = delete;
};

using SIZE_T = std::size_t;
using ULONG_PTR = std::uintptr_t;


constexpr DWORD QUOTA_LIMITS_HARDWS_MIN_ENABLE = 0x1;
constexpr DWORD QUOTA_LIMITS_HARDWS_MIN_DISABLE = 0x2;
constexpr DWORD QUOTA_LIMITS_HARDWS_MAX_ENABLE = 0x4;
constexpr DWORD QUOTA_LIMITS_HARDWS_MAX_DISABLE = 0x8;

constexpr DWORD PAGE_NOACCESS = 0x01;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD PAGE_WRITECOPY = 0x08;
constexpr DWORD PAGE_EXECUTE = 0x10;
constexpr DWORD PAGE_EXECUTE_READ = 0x20;
constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;
constexpr DWORD PAGE_EXECUTE_WRITECOPY = 0x80;

constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_FREE = 0x10000;
constexpr DWORD MEM_PRIVATE = 0x20000;
constexpr DWORD MEM_MAPPED = 0x40000;
constexpr DWORD MEM_IMAGE = 0x1000000;

struct MEMORY_BASIC_INFORMATION {
    void* BaseAddress;
    void* AllocationBase;
    DWORD AllocationProtect;
    WORD PartitionId;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
};
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 48);

// The mapping that holds `address`, from /proc/self/maps: its page-aligned base, the size to
// the end of that mapping, the protection of its permissions (r-x is PAGE_EXECUTE_READ; a
// private writable mapping of a file is PAGE_WRITECOPY, anonymous memory PAGE_READWRITE). A
// mapping of a module the process loaded is MEM_IMAGE whose AllocationBase is that module's
// handle (the program's own image: GetModuleHandleW(nullptr)); other file mappings are
// MEM_MAPPED, the rest MEM_PRIVATE with a null allocation base. An unmapped address is
// MEM_FREE. Answers the bytes written (48), or 0 with ERROR_INVALID_PARAMETER for a short
// buffer or an address above the user range.
SIZE_T VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* buffer, SIZE_T length);

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    void* lpMinimumApplicationAddress;
    void* lpMaximumApplicationAddress;
    ULONG_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};

void GetSystemInfo(SYSTEM_INFO* info);

// Locks the pages that hold [address, address + size) into memory. A refusal by the
// system's locked-memory limit (RLIMIT_MEMLOCK here) gives ERROR_WORKING_SET_QUOTA; a
// range that is not wholly mapped gives ERROR_NOACCESS. Locks do not nest.
BOOL VirtualLock(void* address, SIZE_T size);
// Every page of the range must be locked, else FALSE with ERROR_NOT_LOCKED and nothing
// changes.
BOOL VirtualUnlock(void* address, SIZE_T size);

// The process's working-set limits. Only the current process (GetCurrentProcess()) is
// supported (else ERROR_INVALID_HANDLE). The record starts at Windows' defaults (minimum
// 204800, maximum 1413120, both hard limits disabled). Setting a minimum above the
// locked-memory limit also raises that limit as far as the system allows, since the
// minimum is what bounds locked pages on Windows. Flags: the four QUOTA_LIMITS_HARDWS_*
// bits, an enable and a disable of the same limit together → ERROR_INVALID_PARAMETER,
// as is a minimum above the maximum.
BOOL GetProcessWorkingSetSizeEx(HANDLE process, SIZE_T* minimum, SIZE_T* maximum, DWORD* flags);
BOOL SetProcessWorkingSetSizeEx(HANDLE process, SIZE_T minimum, SIZE_T maximum, DWORD flags);

// The calling thread's stack: lowest and highest addresses.
void GetCurrentThreadStackLimits(ULONG_PTR* lowLimit, ULONG_PTR* highLimit);

// A loaded image (the program or a shared library) as its loadable segments: the ELF
// counterpart of a PE image's section table.
struct ImageSegment {
    const void* base;
    SIZE_T bytes;
    DWORD protection;  // PAGE_* of the segment
};
struct LoadedImageLayout {
    const void* base = nullptr;  // lowest address of the image (its header)
    const void* end = nullptr;   // one past its highest segment byte
    std::vector<ImageSegment> segments;
};

// Base address of the loaded image holding `address`; null when none does.
const void* loadedImageBase(const void* address);
// Layout of the loaded image whose base is `base`; false (ERROR_INVALID_HANDLE) when no
// image starts there.
bool queryLoadedImage(const void* base, LoadedImageLayout& out);

}  // namespace kova::platform
