// The audio thread's work for hosted CLAP plug-ins allocates nothing and takes no lock
// once the plug-in is activated.
#include <gtest/gtest.h>

#include <vector>

#include "engine/hosting/clap/tests/clap_effect_test_support.h"
#include "tests/support/realtime_probe.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_clap_module.h"

namespace kova {
namespace {

TEST(ClapRealtime, AThousandBlocksWithParameterChangesAndPluginPushesAllocateNothing) {
    test::SimWorld world;
    test::TestClapModule module(world, "Realtime");
    auto& c = module.control();
    c.paramCount = 64;  // the gain and 63 more
    c.pushId = KOVA_TC_GAIN_PARAM_ID;
    auto effect = test::makeClapEffect(module.path());
    ASSERT_NE(effect, nullptr);
    effect->prepare(480, 2, 48000);
    ASSERT_FALSE(effect->isFailed());
    std::vector<float> in(960, 0.25f);
    std::vector<float> out(960, 0.0f);
    AudioBlock inBlock{in.data(), 480, 2, 48000};
    AudioBlock outBlock{out.data(), 480, 2, 48000};
    effect->process(outBlock, &inBlock, 1);  // the thread's first guarded call sets its guard up
    c.requests = KOVA_TC_REQ_PUSH_PARAM | KOVA_TC_REQ_FLUSH;
    test::RealtimeProbe probe;
    for (int i = 0; i < 1000; ++i) {
        effect->parameter(static_cast<std::uint32_t>(1 + i % 63))->setClamped(static_cast<float>(i % 10) / 10.0f);
        c.pushValue = 0.5 + (i % 3) * 0.25;
        outBlock.frames = 480;
        effect->process(outBlock, &inBlock, 1);
    }
    const auto counts = probe.stop();
    c.requests = 0;
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.locks, 0u);
    EXPECT_GT(c.paramEvents, 900u);  // a change to the value already sent sends nothing
    EXPECT_FALSE(effect->isFailed());
    effect->onAudioThreadParked();
}

}  // namespace
}  // namespace kova
