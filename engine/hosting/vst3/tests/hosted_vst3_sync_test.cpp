// The parameter bridge's synchronisation through the hosted effect: engine writes announced
// by the render thread and pushed on the message thread, plug-in changes pulled, the engine
// winning a race.
#include <atomic>
#include <thread>

#include "engine/hosting/vst3/tests/vst3_test_support.h"
#include "engine/effects/param_value.h"

namespace kova {
namespace {

class HostedVst3SyncTest : public test::HostedVst3Test {
protected:
    void SetUp() override {
        test::HostedVst3Test::SetUp();
        effect = makeEffect(test::plainFakeParams(3));
        effect->setRequestNotifier(&counter, &test::RequestCounter::notify);
        ASSERT_TRUE(effect->prepare(256, 2, 48000));
        // Clears what preparing raised, so the tests can compare pendingRequests() with exact
        // values.
        effect->serviceNonRealtimeRequests(false);
        counter.calls.store(0);
    }
    std::unique_ptr<HostedVst3Plugin> effect;
    test::RequestCounter counter;
};

// The callback runs on whichever thread changes the parameter, hence the atomics. The initial -1
// lies outside the normalised range 0 to 1, so a change that was never heard cannot look like a
// real value.
struct ParameterListener final : juce::AudioProcessorParameter::Listener {
    void parameterValueChanged(int, float value) override {
        last.store(value);
        onThread.store(std::this_thread::get_id());
    }
    void parameterGestureChanged(int, bool) override {}
    std::atomic<float> last{-1.0f};
    std::atomic<std::thread::id> onThread{};
};

TEST_F(HostedVst3SyncTest, AnEngineWriteIsAnnouncedOnceAndPushedToThePlugin) {
    ParameterListener listener;
    fake->param(1).addListener(&listener);
    // This only stores the value in the record. The next processed block finds the difference and
    // raises bit 8, and the service then pushes the value to the plug-in.
    effect->parameter(1)->setClamped(0.8f);
    EXPECT_EQ(effect->pendingRequests(), 0u) << "announced only by a processed block";
    test::runBlock(*effect, 64);
    EXPECT_EQ(effect->pendingRequests(), 8u);
    EXPECT_EQ(counter.calls.load(), 1);
    // The notifier receives 1 while the pending bit is 8, so its argument is not the pending mask.
    EXPECT_EQ(counter.lastBits.load(), 1u);
    test::runBlock(*effect, 64);
    EXPECT_EQ(counter.calls.load(), 1) << "once until serviced";
    EXPECT_EQ(effect->serviceNonRealtimeRequests(false), 0u);
    EXPECT_FLOAT_EQ(fake->param(1).getValue(), 0.8f);
    EXPECT_FLOAT_EQ(listener.last.load(), 0.8f) << "the plug-in's listeners hear of it";
    EXPECT_EQ(listener.onThread.load(), record.messageThread);
    EXPECT_EQ(fake->param(0).setValueCalls.load(), 0) << "only changed values are pushed";
    // The listener is a local and the fake's parameter outlives it, so it must be taken off before
    // the test returns.
    fake->param(1).removeListener(&listener);
    // After the push the record and the plug-in agree, so the scan in this block must find no
    // difference.
    test::runBlock(*effect, 64);
    EXPECT_EQ(effect->pendingRequests() & 8u, 0u) << "nothing left to announce";
}

TEST_F(HostedVst3SyncTest, APluginThreadChangeIsPulled) {
    std::thread pluginThread([this] { fake->param(2).changeFromPlugin(0.3f); });
    pluginThread.join();
    EXPECT_EQ(effect->pendingRequests() & 16u, 16u);
    EXPECT_GE(counter.calls.load(), 1);
    effect->serviceNonRealtimeRequests(false);
    EXPECT_FLOAT_EQ(loadParamValue(*effect->parameter(2)), 0.3f);
}

TEST_F(HostedVst3SyncTest, BothBeforeOneServiceTheEngineWins) {
    effect->parameter(0)->setClamped(0.9f);
    // Announces 0.9 before the plug-in moves to 0.1, so both directions are pending when the
    // single service runs.
    test::runBlock(*effect, 64);
    fake->param(0).changeFromPlugin(0.1f);
    EXPECT_EQ(effect->pendingRequests(), 8u | 16u);
    effect->serviceNonRealtimeRequests(false);
    EXPECT_FLOAT_EQ(loadParamValue(*effect->parameter(0)), 0.9f);
    EXPECT_FLOAT_EQ(fake->param(0).getValue(), 0.9f);
}

TEST_F(HostedVst3SyncTest, SetStatePullsThePluginsValues) {
    fake->param(1).setValue(0.6f);  // the state the plug-in loads sets it
    const std::uint8_t blob[] = {9, 9};
    // No service runs between this call and the check, so setState has to pull the values itself.
    ASSERT_TRUE(effect->setState(blob, sizeof blob));
    EXPECT_FLOAT_EQ(loadParamValue(*effect->parameter(1)), 0.6f);
}

// The hook's lambda captures nothing, so it finds the record to race on through this global.
PluginParam* gRacedRecord = nullptr;

TEST_F(HostedVst3SyncTest, AnEngineWriteRacingThePullIsKept) {
    gRacedRecord = effect->parameter(1);
    // The bridge calls the hook in the middle of a pull, so this write lands after the bridge has
    // decided to take the plug-in's 0.2 and before it stores it. Other records are left alone.
    setBridgePullHookForTesting([](PluginParam& pulled) {
        if (&pulled == gRacedRecord) pulled.setClamped(0.7f);
    });
    fake->param(1).changeFromPlugin(0.2f);
    effect->serviceNonRealtimeRequests(false);
    // Removed before the next service, where a further pull would write 0.7 again and hide a lost
    // value.
    setBridgePullHookForTesting(nullptr);
    EXPECT_FLOAT_EQ(loadParamValue(*effect->parameter(1)), 0.7f) << "the engine's write between test and store";
    // The plug-in still holds 0.2 and the record 0.7, so the scan has a difference to announce.
    test::runBlock(*effect, 64);
    EXPECT_EQ(effect->pendingRequests() & 8u, 8u) << "and it is still to be pushed";
    effect->serviceNonRealtimeRequests(false);
    EXPECT_FLOAT_EQ(fake->param(1).getValue(), 0.7f);
}

}  // namespace
}  // namespace kova
