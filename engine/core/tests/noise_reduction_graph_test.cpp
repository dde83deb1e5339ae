// A noise-reduction effect whose backends cannot start, inside a cable's chain: the graph is
// built and plays, the other cable is heard, the effect's cable passes its dry signal, and
// the effect says so through "nrfail".
#include <gtest/gtest.h>

#include <rnnoise_standin.h>

#include <memory>

#include "engine/core/tests/engine_test_support.h"
#include "engine/effects/noise_reduction_plugin.h"
#include "engine/effects/tests/noise_reduction_test_support.h"

namespace kova::test {
namespace {

using Outcome = Engine::GraphMutationOutcome;

class NoiseReductionGraphTest : public EngineFixture {
protected:
    void TearDown() override { rnnoise_standin_fail_next(0, 0); }
    Outcome build() {
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        return impl.tryBuildGraph();
    }
};

TEST_F(NoiseReductionGraphTest, AnEffectWithoutABackendLeavesTheGraphPlayingAndPassesItsDrySignal) {
    OutputCapture capture;
    makeAppCable(impl, 0, 48000);
    makeAppCable(impl, 1, 48000);
    devices.sourceValue[1] = 0.25f;
    // No DeepFilterNet3 model in this world, and RNNoise refuses its state: no backend at all.
    rnnoise_standin_fail_next(1, 0);
    auto effect = std::make_unique<NoiseReductionPlugin>();
    NoiseReductionPlugin* nr = effect.get();
    chainOf(impl, 0).appendPlugin(std::move(effect), "");

    ASSERT_EQ(build(), Outcome::Committed) << capture.out();
    EXPECT_TRUE(impl.graphReady.load());
    EXPECT_TRUE(nr->prepared.load());
    EXPECT_NE(capture.out().find("[KOVA NR] DeepFilterNet3 unavailable \xE2\x80\x94 falling back to RNNoise\n"),
              std::string::npos)
        << capture.out();

    // The other cable is heard from the first period; the effect's cable after its latency.
    impl.graph->process(256);
    const AudioBlock* mixed = impl.graph->outputBlock(500);
    ASSERT_NE(mixed, nullptr);
    ASSERT_GT(mixed->frames, 0u);
    EXPECT_NEAR(mixed->data[0], 0.25f, 1e-6f);
    const int periods = (nr->latencySamples() + 255) / 256 + 2;
    for (int p = 0; p < periods; ++p) impl.graph->process(256);
    mixed = impl.graph->outputBlock(500);
    ASSERT_NE(mixed, nullptr);
    EXPECT_NEAR(mixed->data[0], 0.35f, 1e-6f) << "the dry 0.1 of cable 0 joins the 0.25 of cable 1";
    EXPECT_EQ(meter(*nr, "nrfail"), 1.0f);
}

}  // namespace
}  // namespace kova::test
