// Counts operator new calls made by the current thread while a scope is alive. The
// replacement operators live in builtin_synth_test.cpp (one per test binary).
#pragma once

#include <cstddef>

namespace kova::test {

std::size_t& threadAllocations();
bool& allocationCountingArmed();

class AllocationCount {
public:
    AllocationCount() {
        threadAllocations() = 0;
        allocationCountingArmed() = true;
    }
    ~AllocationCount() { allocationCountingArmed() = false; }
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;
    std::size_t count() const { return threadAllocations(); }
};

}  // namespace kova::test
