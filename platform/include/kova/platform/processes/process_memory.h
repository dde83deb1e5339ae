// K32GetProcessMemoryInfo for the calling process: the working set from VmRSS and VmHWM,
// the private bytes from RssAnon + VmSwap, the page faults from getrusage (minor + major).
#pragma once

#include <cstddef>

#include "kova/platform/base.h"

namespace kova::platform {

struct PROCESS_MEMORY_COUNTERS_EX {
    DWORD cb;
    DWORD PageFaultCount;
    std::size_t PeakWorkingSetSize;
    std::size_t WorkingSetSize;
    std::size_t QuotaPeakPagedPoolUsage;
    std::size_t QuotaPagedPoolUsage;
    std::size_t QuotaPeakNonPagedPoolUsage;
    std::size_t QuotaNonPagedPoolUsage;
    std::size_t PagefileUsage;
    std::size_t PeakPagefileUsage;
    std::size_t PrivateUsage;
};

// Only the current process (GetCurrentProcess()); another handle gives FALSE with 6, a
// null pointer or a `cb` below the structure's size FALSE with 87 (24 when too small).
BOOL K32GetProcessMemoryInfo(HANDLE process, PROCESS_MEMORY_COUNTERS_EX* counters, DWORD cb);

}  // namespace kova::platform
