// The hosted effect's failure table: what each faulting call into the plug-in leaves
// behind, and the prepare rules.
#include "engine/hosting/vst3/tests/vst3_test_support.h"

namespace kova {
namespace {

// Tests share a record that counts calls into a fake plug-in and can make a chosen one fault. Each
// arms a fault, drives the effect through its public calls, then checks the flags, the audio and
// above all the destroy count, which tells an abandoned instance from one that was deleted.
class HostedVst3FailuresTest : public test::HostedVst3Test {};

// Runs one scenario per faulting call and expects the same aftermath from each: failed, no
// instance, no latency, audio passed through.
TEST_F(HostedVst3FailuresTest, CallsThatAbandonTheInstance) {
    struct Case {
        const char* what;
        test::FakeCall fakeCall;  // Count: injected at `site` instead
        Vst3CallSite site;
        bool prepareFirst;
    };
    const Case cases[] = {
        {"prepareToPlay", test::FakeCall::Prepare, Vst3CallSite::Prepare, false},
        {"addListener", test::FakeCall::Count, Vst3CallSite::AddListener, false},
        {"removeListener", test::FakeCall::Count, Vst3CallSite::RemoveListener, true},
        {"releaseResources", test::FakeCall::Release, Vst3CallSite::Release, true},
    };
    // Static, so that the hook's lambda can read it without a capture.
    static Vst3CallSite gSite;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The record outlives each case, so faults armed by an earlier one are switched off before
        // the next effect is made.
        record.faultIn(test::FakeCall::Prepare, false);
        record.faultIn(test::FakeCall::Release, false);
        const int destroyedBefore = record.call(test::FakeCall::Destroy);
        auto effect = makeEffect();
        // This prepare runs before the fault is armed, so that the fault strikes in release() and
        // not here.
        if (c.prepareFirst) {
            ASSERT_TRUE(effect->prepare(256, 2, 48000));
        }
        if (c.fakeCall != test::FakeCall::Count) {
            record.faultIn(c.fakeCall);
        } else {
            gSite = c.site;
            setVst3FaultHookForTesting([](Vst3CallSite s) { return s == gSite; });
        }
        if (c.prepareFirst) {
            // Reaches both remaining calls: release() removes the listener first and then calls
            // releaseResources.
            effect->release();
        } else {
            EXPECT_TRUE(effect->prepare(256, 2, 48000)) << "prepare answers true in every case";
        }
        // Removed before the checks, so nothing is injected into the effect's destruction.
        setVst3FaultHookForTesting(nullptr);
        EXPECT_TRUE(effect->isFailed());
        EXPECT_FALSE(effect->hasStateBlob());
        EXPECT_EQ(effect->latencySamples(), 0);
        std::vector<std::uint8_t> state;
        EXPECT_FALSE(effect->getState(state));
        // A working fake would double the sample and add 1, giving 2.0; 0.5 shows that the plug-in
        // was bypassed.
        EXPECT_EQ(test::runBlock(*effect, 64, 0.5f)[0], 0.5f) << "passes audio through";
        effect.reset();
        EXPECT_EQ(record.call(test::FakeCall::Destroy), destroyedBefore) << "an abandoned instance is not destroyed";
    }
}

// setState faults on an effect that was prepared and working, and the loss must outlast a later
// prepare.
TEST_F(HostedVst3FailuresTest, AFaultInSetStateAbandonsForGood) {
    auto effect = makeEffect();
    ASSERT_TRUE(effect->prepare(256, 2, 48000));
    record.faultIn(test::FakeCall::SetState);
    const std::uint8_t blob[] = {1};
    EXPECT_FALSE(effect->setState(blob, 1));
    EXPECT_TRUE(effect->isFailed());
    EXPECT_FALSE(effect->hasStateBlob());
    std::vector<std::uint8_t> state;
    EXPECT_FALSE(effect->getState(state));
    EXPECT_EQ(effect->latencySamples(), 0);
    // With the instance gone, prepare stops at its null test, whatever configuration is asked for.
    EXPECT_TRUE(effect->prepare(256, 2, 44100));
    EXPECT_TRUE(effect->isFailed()) << "without an instance no prepare recovers it";
    effect.reset();
    EXPECT_EQ(record.call(test::FakeCall::Destroy), 0);
}

// Covers a faulting read and refused arguments, neither of which costs the effect its instance.
TEST_F(HostedVst3FailuresTest, StateCallsThatKeepTheInstance) {
    auto effect = makeEffect();
    std::vector<std::uint8_t> state;
    ASSERT_TRUE(effect->getState(state));
    EXPECT_EQ(state, (std::vector<std::uint8_t>{1, 2, 3}));
    record.faultIn(test::FakeCall::GetState);
    EXPECT_FALSE(effect->getState(state));
    // The vector held three bytes from the first read; a failed read must not leave them behind.
    EXPECT_TRUE(state.empty());
    EXPECT_TRUE(effect->hasStateBlob());
    EXPECT_FALSE(effect->isFailed());
    const std::uint8_t blob[] = {4};
    EXPECT_FALSE(effect->setState(blob, 0));
    EXPECT_FALSE(effect->setState(nullptr, 4));
    EXPECT_EQ(record.call(test::FakeCall::SetState), 0) << "refused without calling the plug-in";
    effect.reset();
    // Deleted normally, which confirms that the instance was still owned.
    EXPECT_EQ(record.call(test::FakeCall::Destroy), 1);
}

// The count of 1 is the faulting attempt itself, so the delete is not tried again. Release also
// counts 1, because a prepared plug-in is released before it is deleted.
TEST_F(HostedVst3FailuresTest, AFaultingDestroyKeepsTheListener) {
    auto effect = makeEffect();
    ASSERT_TRUE(effect->prepare(256, 2, 48000));
    record.faultIn(test::FakeCall::Destroy);
    effect.reset();  // the listener stays alive for the plug-in that may still call it
    EXPECT_EQ(record.call(test::FakeCall::Destroy), 1);
    EXPECT_EQ(record.call(test::FakeCall::Release), 1);
}

// Follows the number of prepareToPlay calls to see which requests reach the plug-in and which are
// answered from the remembered configuration.
TEST_F(HostedVst3FailuresTest, PrepareRules) {
    auto effect = makeEffect();
    ASSERT_TRUE(effect->prepare(256, 2, 48000));
    ASSERT_TRUE(effect->prepare(256, 2, 48000));
    EXPECT_EQ(record.call(test::FakeCall::Prepare), 1) << "the same configuration prepares once";
    // Going from 2 channels to 0, taken as 1, is a new configuration, so this one does reach the
    // plug-in.
    ASSERT_TRUE(effect->prepare(256, 0, 0));
    EXPECT_EQ(record.lastRate.load(), 48000.0) << "rate 0 means 48000";
    EXPECT_EQ(fake->getMainBusNumInputChannels(), 1) << "channels 0 means 1";
    const int before = record.call(test::FakeCall::Prepare);
    const std::uint8_t blob[] = {7};
    ASSERT_TRUE(effect->setState(blob, 1));
    // The same arguments as the last prepare, which would be skipped had setState not cleared the
    // remembered values.
    ASSERT_TRUE(effect->prepare(256, 0, 0));
    EXPECT_EQ(record.call(test::FakeCall::Prepare), before + 1) << "after setState it prepares again";
    EXPECT_EQ(record.callsOffMessageThread.load(), 0) << "only processing runs off the message thread";
}

// The fake doubles each sample and adds its channel number plus one, so swapped or merged channels
// would show in the results.
TEST_F(HostedVst3FailuresTest, ProcessingMovesEachChannelThroughThePlugin) {
    auto effect = makeEffect();
    ASSERT_TRUE(effect->prepare(128, 2, 48000));
    const std::vector<float> out = test::runBlock(*effect, 64, 0.25f);
    // 64 frames of 2 interleaved channels.
    ASSERT_EQ(out.size(), 128u);
    EXPECT_FLOAT_EQ(out[0], 1.5f);  // 0.25 x 2 + 1
    EXPECT_FLOAT_EQ(out[1], 2.5f);  // 0.25 x 2 + 2
    // 512 frames are asked for and 128 were prepared: 128 x 2 = 256 samples.
    EXPECT_EQ(test::runBlock(*effect, 512, 0.25f).size(), 256u) << "at most the prepared block";
}

}  // namespace
}  // namespace kova
