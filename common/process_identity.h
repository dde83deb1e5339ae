// Who a process is beyond its id: its parent and its creation time, which together with the id
// tell a live owner from a dead one whose id was reused.
#pragma once

#include <cstdint>

#include "kova/platform/base.h"

namespace kova {

// The parent of this process (NtQueryInformationProcess through ntdll); 0 when that fails.
platform::DWORD parentProcessId();
// The creation time from GetProcessTimes as one 100-ns count since 1601.
bool processCreationTime(platform::HANDLE process, std::uint64_t& time);

}  // namespace kova
