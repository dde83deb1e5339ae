// Counts operator new calls made on the arming thread while a scope is alive, so tests can
// show that an audio-thread path allocates nothing. The replacement operators live in
// alloc_counter_test.cpp of this test binary.
#pragma once

#include <cstddef>

namespace kova::test {

class AllocCounterScope {
public:
    AllocCounterScope();
    ~AllocCounterScope();
    AllocCounterScope(const AllocCounterScope&) = delete;
    AllocCounterScope& operator=(const AllocCounterScope&) = delete;

    // Allocations on this thread since the scope began.
    std::size_t count() const;

private:
    std::size_t start_;
    bool wasArmed_;
};

}  // namespace kova::test
