// Flush-to-zero and denormals-are-zero on the calling thread for a scope, as the render
// thread runs: for tests and benchmarks of code that relies on those modes.
#pragma once

#include <xmmintrin.h>

namespace kova::test {

class ScopedFlushToZero {
public:
    ScopedFlushToZero() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }
    ~ScopedFlushToZero() { _mm_setcsr(saved_); }
    ScopedFlushToZero(const ScopedFlushToZero&) = delete;
    ScopedFlushToZero& operator=(const ScopedFlushToZero&) = delete;

private:
    unsigned saved_;
};

}  // namespace kova::test
