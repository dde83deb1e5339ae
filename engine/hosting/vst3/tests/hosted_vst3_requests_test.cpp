// The hosted effect's non-realtime requests: what raises which bit, what the service answers,
// and how the engine's notifier is installed and cleared.
#include <atomic>
#include <chrono>
#include <thread>

#include "engine/hosting/vst3/tests/vst3_test_support.h"

namespace kova {
namespace {

class HostedVst3RequestsTest : public test::HostedVst3Test {
protected:
    // Hands the effect back through the reference because ASSERT_TRUE can only be used in a
    // function returning void. The first service and the zeroed counter remove what preparing
    // raised, so a test sees only the requests it causes itself.
    void prepared(std::unique_ptr<HostedVst3Plugin>& effect) {
        effect = makeEffect();
        effect->setRequestNotifier(&counter, &test::RequestCounter::notify);
        ASSERT_TRUE(effect->prepare(256, 2, 48000));
        effect->serviceNonRealtimeRequests(false);
        counter.calls.store(0);
    }
    // The effect keeps a raw pointer to this counter. As a fixture member it outlives the effect,
    // which is a local of the test body.
    test::RequestCounter counter;
};

TEST_F(HostedVst3RequestsTest, PluginSignalsAndTheirAnswers) {
    std::unique_ptr<HostedVst3Plugin> effect;
    prepared(effect);
    // A latency change from a plug-in thread.
    std::thread([this] { fake->setLatencySamples(128); }).join();
    // The join above makes this deterministic: the signal is recorded on the plug-in's thread
    // before that thread ends, and nothing has serviced it yet.
    EXPECT_EQ(effect->pendingRequests(), 1u);
    EXPECT_EQ(counter.calls.load(), 1);
    EXPECT_EQ(effect->serviceNonRealtimeRequests(false), 1u);
    EXPECT_EQ(effect->latencySamples(), 128);
    // The same latency again: nothing to rebuild.
    effect->serviceNonRealtimeRequests(false);
    // Setting 128 a second time would signal nothing, so the change is announced by hand. The
    // service compares the latency it reads with the 128 it already holds and answers 0.
    std::thread([this] {
        fake->updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withLatencyChanged(true));
    }).join();
    EXPECT_EQ(effect->serviceNonRealtimeRequests(false), 0u);
    // Program and state changes: save the state.
    for (const auto details : {juce::AudioProcessorListener::ChangeDetails().withProgramChanged(true),
                               juce::AudioProcessorListener::ChangeDetails().withNonParameterStateChanged(true)}) {
        std::thread([&] { fake->updateHostDisplay(details); }).join();
        // Pending bits and answers are numbered separately: pending bit 4 is answered with 2.
        EXPECT_EQ(effect->pendingRequests(), 4u);
        EXPECT_EQ(effect->serviceNonRealtimeRequests(false), 2u);
    }
    // Parameter info alone raises nothing.
    fake->updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withParameterInfoChanged(true));
    EXPECT_EQ(effect->pendingRequests(), 0u);
}

TEST_F(HostedVst3RequestsTest, AProcessingFaultAtLatency64DropsTheLatencyAndPassesAudio) {
    // Must be set before prepared(), because the fake takes on this latency while it is being
    // prepared.
    record.latencyAtPrepare = 64;
    std::unique_ptr<HostedVst3Plugin> effect;
    prepared(effect);
    ASSERT_EQ(effect->latencySamples(), 64);
    record.faultIn(test::FakeCall::Process);
    const std::vector<float> out = test::runBlock(*effect, 128, 0.5f);
    EXPECT_TRUE(effect->isFailed());
    EXPECT_EQ(effect->latencySamples(), 0);
    // Masked, since the fault may leave other bits pending beside bit 2.
    EXPECT_EQ(effect->pendingRequests() & 2u, 2u);
    EXPECT_GE(counter.calls.load(), 1);
    // The fall from 64 to 0 is itself a latency change, so the answer includes 1, the rebuild.
    EXPECT_EQ(effect->serviceNonRealtimeRequests(false) & 1u, 1u);
    ASSERT_EQ(out.size(), 256u);
    EXPECT_EQ(out[0], 0.5f) << "the input passes through";
    const int processed = record.call(test::FakeCall::Process);
    EXPECT_EQ(test::runBlock(*effect, 128, 0.5f)[3], 0.5f);
    EXPECT_EQ(record.call(test::FakeCall::Process), processed) << "a failed plug-in is not called again";
    EXPECT_TRUE(effect->hasStateBlob()) << "the instance is kept";
    // It is never prepared, released or destroyed again: the jump out of processBlock may
    // have left its processing lock taken.
    ASSERT_TRUE(effect->prepare(512, 2, 44100));
    EXPECT_TRUE(effect->isFailed());
    effect->release();
    effect.reset();
    // The one call is from prepared(). The second prepare returned true without reaching the
    // plug-in.
    EXPECT_EQ(record.call(test::FakeCall::Prepare), 1);
    EXPECT_EQ(record.call(test::FakeCall::Release), 0);
    EXPECT_EQ(record.call(test::FakeCall::Destroy), 0);
}

TEST_F(HostedVst3RequestsTest, AFaultReadingTheLatencyFailsThePlugin) {
    std::unique_ptr<HostedVst3Plugin> effect;
    prepared(effect);
    // Gives the service a reason to read the latency, which is where the hook below makes the call
    // fault.
    fake->setLatencySamples(32);
    setVst3FaultHookForTesting([](Vst3CallSite site) { return site == Vst3CallSite::ReadLatency; });
    EXPECT_EQ(effect->serviceNonRealtimeRequests(false), 1u);
    EXPECT_TRUE(effect->isFailed());
    EXPECT_EQ(effect->latencySamples(), 0);
}

TEST_F(HostedVst3RequestsTest, ANotifierInstalledWithBitsPendingIsCalledOnce) {
    std::unique_ptr<HostedVst3Plugin> effect;
    prepared(effect);
    // With the notifier gone, a signal can only leave its bit behind. Installing one again has to
    // make the call for that bit, or the request would wait until some later signal.
    effect->setRequestNotifier(nullptr, nullptr);
    fake->setLatencySamples(16);
    EXPECT_EQ(effect->pendingRequests(), 1u) << "recorded without a notifier";
    EXPECT_EQ(counter.calls.load(), 0);
    effect->setRequestNotifier(&counter, &test::RequestCounter::notify);
    EXPECT_EQ(counter.calls.load(), 1);
    EXPECT_EQ(counter.lastBits.load(), 1u);
}

// Holds the notifying thread inside the callback: inside tells the test that the callback was
// entered, release lets it return.
struct BlockingNotifier {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    static void notify(void* context, std::uint32_t) {
        auto* b = static_cast<BlockingNotifier*>(context);
        b->inside.store(true);
        while (!b->release.load()) std::this_thread::yield();
    }
};

TEST_F(HostedVst3RequestsTest, ClearingTheNotifierWaitsForACallbackBlockedInside) {
    std::unique_ptr<HostedVst3Plugin> effect;
    prepared(effect);
    // Destroyed before the effect, which is declared earlier, so the effect must have dropped its
    // pointer by then. The clearing below sees to that.
    BlockingNotifier blocking;
    effect->setRequestNotifier(&blocking, &BlockingNotifier::notify);
    std::thread pluginThread([this] { fake->setLatencySamples(8); });
    // The deadline turns a callback that never arrives into a failed check, not a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!blocking.inside.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(blocking.inside.load());
    std::atomic<bool> cleared{false};
    // Clearing blocks until the callback returns, and the callback returns only once this test
    // sets release. Called directly here, it would deadlock.
    std::thread engine([&] {
        effect->setRequestNotifier(nullptr, nullptr);
        cleared.store(true);
    });
    // Gives the clearing time to return too early. If the engine thread starts late, the check
    // below still passes, so a slow machine cannot fail it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(cleared.load());
    // Must come before the joins, since both threads are waiting for it.
    blocking.release.store(true);
    engine.join();
    pluginThread.join();
    EXPECT_TRUE(cleared.load());
}

TEST_F(HostedVst3RequestsTest, AReprepareBetweenNotifyAndServiceKeepsStateAndParameterRequests) {
    std::unique_ptr<HostedVst3Plugin> effect;
    prepared(effect);
    fake->updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withProgramChanged(true));
    fake->param(0).changeFromPlugin(0.4f);
    fake->setLatencySamples(12);
    // Three signals, three bits: 1 for the latency, 4 for the program change, 16 for the parameter
    // change.
    ASSERT_EQ(effect->pendingRequests(), 1u | 4u | 16u);
    ASSERT_TRUE(effect->prepare(512, 2, 48000));
    EXPECT_EQ(effect->pendingRequests(), 4u | 16u) << "the prepare resolved only the latency";
    // Only bit 4 shows in the answer. Bit 16 is settled inside the service, which copies the
    // plug-in's 0.4 into the record.
    EXPECT_EQ(effect->serviceNonRealtimeRequests(false), 2u);
    EXPECT_FLOAT_EQ(effect->parameter(0)->value, 0.4f);
}

}  // namespace
}  // namespace kova
