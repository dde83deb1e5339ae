// Counts heap allocations made by the current thread while armed: C++ operator new always,
// and malloc/calloc/realloc too (the C libraries) when the binary is not sanitized.
// alloc_probe_test.cpp provides the replacements for this test binary.
#pragma once

#include <cstddef>

namespace kova::test {

void armAllocProbe();
std::size_t disarmAllocProbe();
// False in sanitized builds, where the sanitizer owns malloc.
bool allocProbeSeesMalloc();

class AllocProbeScope {
public:
    AllocProbeScope() { armAllocProbe(); }
    ~AllocProbeScope() {
        if (!done_) disarmAllocProbe();
    }
    AllocProbeScope(const AllocProbeScope&) = delete;
    AllocProbeScope& operator=(const AllocProbeScope&) = delete;
    std::size_t allocations() {
        done_ = true;
        return disarmAllocProbe();
    }

private:
    bool done_ = false;
};

}  // namespace kova::test
