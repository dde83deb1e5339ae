// K32GetProcessMemoryInfo for the calling process.
#include <gtest/gtest.h>

#include <vector>

#include "kova/platform/processes/process_memory.h"

namespace kova::platform {
namespace {

// The vector is filled with ones, so its pages are really written. That makes 8 << 20 = 8388608
// bytes a floor that both the working set and the private usage must reach.
TEST(ProcessMemoryInfo, ReportsTheCallingProcess) {
    std::vector<char> touched(8u << 20, 1);  // 8 MiB of private, resident memory
    PROCESS_MEMORY_COUNTERS_EX counters{};
    ASSERT_TRUE(K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters));
    EXPECT_EQ(counters.cb, sizeof counters);
    EXPECT_GE(counters.WorkingSetSize, touched.size());
    EXPECT_GE(counters.PeakWorkingSetSize, counters.WorkingSetSize);
    EXPECT_GE(counters.PrivateUsage, touched.size());
    EXPECT_GT(counters.PageFaultCount, 0u);
}

TEST(ProcessMemoryInfo, RefusesWhatItCannotAnswer) {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    // Each row spoils one argument and leaves the others valid: no output, a size one byte short,
    // a handle value that was not opened here.
    struct Row {
        HANDLE process;
        PROCESS_MEMORY_COUNTERS_EX* out;
        DWORD cb;
        DWORD error;
    } rows[] = {
        {GetCurrentProcess(), nullptr, sizeof counters, 87},
        {GetCurrentProcess(), &counters, sizeof counters - 1, 24},
        {reinterpret_cast<HANDLE>(0x1234), &counters, sizeof counters, 6},
    };
    for (const Row& row : rows) {
        // Clears the code left by the row before, so each row has to set its own error.
        SetLastError(0);
        EXPECT_FALSE(K32GetProcessMemoryInfo(row.process, row.out, row.cb));
        EXPECT_EQ(GetLastError(), row.error);
    }
}

}  // namespace
}  // namespace kova::platform
