// Pieces of the "getStatus" report that stand on their own.
#pragma once

#include <cstdint>
#include <string_view>

namespace kova {

// "idle", "busy", "longRunning" or "stalled" for the command in the dispatcher.
const char* dispatchBusyState(std::string_view command, std::uint64_t busyMs);

}  // namespace kova
