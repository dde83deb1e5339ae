// Host callbacks made from the audio thread inside process while an engine thread services
// the requests: the callbacks only store flags and bits (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/hosting/clap/tests/clap_effect_test_support.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_clap_module.h"

namespace kova {
namespace {

// Runs 2000 blocks on a second thread while the test thread keeps servicing the plug-in's requests
// and writing parameter 0, so both sides work on the same request state at once. The audio thread
// parks the effect and then sets done; the test thread leaves its loop, joins and services once
// more to collect requests raised after its last pass. The gathered answers, the notifier's count
// and the module's call record are checked after that.
TEST(ClapThreads, CallbacksFromProcessRaceNothingWithTheService) {
    test::SimWorld world;
    test::TestClapModule module(world, "Threads");
    auto& c = module.control();
    c.hasLatency = 1;
    c.pushId = KOVA_TC_GAIN_PARAM_ID;
    c.pushValue = 1.0;
    auto effect = test::makeClapEffect(module.path());
    ASSERT_NE(effect, nullptr);
    effect->prepare(480, 2, 48000);
    std::atomic<int> notified{0};
    effect->setRequestNotifier(&notified, [](void* context, std::uint32_t) {
        static_cast<std::atomic<int>*>(context)->fetch_add(1);
    });
    // Written before the audio thread is created, so thread creation orders this write ahead of
    // the module's reads in process.
    c.requests = KOVA_TC_REQ_CALLBACK | KOVA_TC_REQ_LATENCY_CHANGED | KOVA_TC_REQ_MARK_DIRTY |
                 KOVA_TC_REQ_RESCAN_VALUES | KOVA_TC_REQ_PUSH_PARAM | KOVA_TC_REQ_FLUSH;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> in(960, 0.25f), out(960);
        AudioBlock inBlock{in.data(), 480, 2, 48000};
        for (int i = 0; i < 2000; ++i) {
            AudioBlock outBlock{out.data(), 480, 2, 48000};
            effect->process(outBlock, &inBlock, 1);
        }
        effect->onAudioThreadParked();
        done.store(true);
    });
    std::uint32_t answers = 0;
    while (!done.load()) {
        // A request may be answered in whichever pass happens to find it, so the bits are gathered
        // with OR.
        answers |= effect->serviceNonRealtimeRequests(false);
        effect->parameter(0)->setClamped(0.5f);
        std::this_thread::yield();
    }
    audio.join();
    answers |= effect->serviceNonRealtimeRequests(false);
    EXPECT_GT(notified.load(), 0);
    EXPECT_EQ(answers & 2u, 2u);
    EXPECT_GT(module.calls(KOVA_TC_ON_MAIN_THREAD), 0u);
    EXPECT_NE(module.threadOf(KOVA_TC_ON_MAIN_THREAD), module.threadOf(KOVA_TC_PROCESS));
    EXPECT_FALSE(effect->isFailed());
}

}  // namespace
}  // namespace kova
