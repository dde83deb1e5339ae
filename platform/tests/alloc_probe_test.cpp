// The allocation probe of the platform test binary (see alloc_probe.h: exactly one
// translation unit defines it), and a check that it counts.
#define KOVA_ALLOC_PROBE_DEFINE
#include "engine/core/dsp/tests/alloc_probe.h"

#include <gtest/gtest.h>

namespace {

TEST(EventsAllocProbe, CountsNew) {
    kova::test::AllocProbeScope scope;
    int* volatile owned = new int(3);
    delete owned;
    EXPECT_GE(scope.allocations(), 1u);
}

}  // namespace
