// The allocation probe for this test binary, and a check that it sees what it should.
#define KOVA_ALLOC_PROBE_DEFINE
#include "engine/core/dsp/tests/alloc_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(ResamplerAllocProbe, CountsNewAndMalloc) {
    kova::test::AllocProbeScope scope;
    int* volatile owned = new int(3);
    delete owned;
    void* volatile raw = std::malloc(16);
    std::free(raw);
    const std::size_t expected = kova::test::allocProbeSeesMalloc() ? 3u : 1u;  // new itself mallocs
    EXPECT_EQ(scope.allocations(), expected);
}

}  // namespace
