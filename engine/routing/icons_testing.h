// Test seams of the icon memory cache.
#pragma once

#include <cstdint>
#include <string>

namespace kova {

void setIconClockForTesting(std::uint64_t (*clock)());
std::size_t iconMemoryEntriesForTesting();
bool iconMemoryHasForTesting(const std::string& path);
void resetIconMemoryCacheForTesting();

}  // namespace kova
