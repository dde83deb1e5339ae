// The render thread's calls on the output stream must not allocate. This binary has its
// own allocation counter (for the ring code), so the check runs in a probe process that
// counts allocations on the calling thread.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/sim_world.h"

namespace kova {
namespace {

TEST(OutputStreamRealTime, WritableFramesAndWriteAllocateNothing) {
    test::SimWorld world;
    const test::ChildResult result = test::runChild(world, test::simTool("output_rt_probe"), {"150"});
    ASSERT_TRUE(result.exited) << result.out;
    ASSERT_EQ(result.exitCode, 0u) << result.out;
    unsigned long long allocations = 1;
    unsigned long periods = 0;
    unsigned long long frames = 0;
    const std::size_t at = result.out.find("allocations ");
    ASSERT_NE(at, std::string::npos) << result.out;
    ASSERT_EQ(std::sscanf(result.out.c_str() + at, "allocations %llu periods %lu frames %llu", &allocations, &periods,
                          &frames),
              3);
    EXPECT_EQ(periods, 150u);
    EXPECT_GT(frames, 150u * 400u);
    EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace kova
