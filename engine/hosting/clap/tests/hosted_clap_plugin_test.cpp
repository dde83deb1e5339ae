// The hosted CLAP effect against the CLAP test module: activation and port layouts,
// processing and its failures, park and destruction, and state.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engine/hosting/clap/hosted_clap_plugin.h"
#include "engine/hosting/clap/tests/clap_effect_test_support.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_clap_module.h"

namespace kova {
namespace {

using test::runBlock;
using test::TestClapModule;

// Takes a hosted CLAP effect through activation, processing, parking, destruction and state, with
// the test module set up to misbehave at a chosen point. The control record or crash point is set
// before the call it should affect, and the module's call counts, thread records and loaded state
// show how the host reacted. Two levels of trouble recur: a failed effect passes its input
// through, while an unsafe one is also never unloaded with its module. An effect that has
// processed a block must be parked before it is reactivated or destroyed, or it becomes unsafe.
HostedClapPlugin& hosted(std::unique_ptr<PluginBase>& p) { return *dynamic_cast<HostedClapPlugin*>(p.get()); }

// Rows that fail also expect 0.5, because the input is passed through. The failed flag is what
// tells them apart from rows where gain 1 gives the same number.
struct LayoutRow {
    const char* name;
    std::function<void(kova_tc_control&)> setup;
    bool failed;
    float left;   // first output sample of channel 0 for an input of 0.5 at gain 1
    float right;  // channel 1
};

// Each list entry is the channel count of one port; channels[0] holds inputs and channels[1]
// outputs. mainIn and mainOut count ports from 1, so 2 marks the second port and 0 marks none.
void ports(kova_tc_control& c, std::vector<std::uint32_t> ins, std::vector<std::uint32_t> outs, std::uint32_t mainIn,
           std::uint32_t mainOut) {
    c.portsGiven = 1;
    c.inPorts = static_cast<std::uint32_t>(ins.size());
    c.outPorts = static_cast<std::uint32_t>(outs.size());
    for (std::size_t i = 0; i < ins.size(); ++i) c.channels[0][i] = ins[i];
    for (std::size_t i = 0; i < outs.size(); ++i) c.channels[1][i] = outs[i];
    c.mainIn = mainIn;
    c.mainOut = mainOut;
}

class ClapEffectLayout : public ::testing::TestWithParam<LayoutRow> {};

TEST_P(ClapEffectLayout, ActivationChecksThePorts) {
    const LayoutRow& row = GetParam();
    test::SimWorld world;
    TestClapModule module(world, row.name);
    row.setup(module.control());
    std::string error;
    auto effect = test::makeClapEffect(module.path(), &error);
    ASSERT_NE(effect, nullptr) << error;
    effect->prepare(480, 2, 48000);
    EXPECT_EQ(effect->isFailed(), row.failed);
    EXPECT_FALSE(hosted(effect).isUnsafe());
    const auto r = runBlock(*effect, 480);
    EXPECT_EQ(r.frames, 480u);
    EXPECT_FLOAT_EQ(r.out[0], row.left);
    EXPECT_FLOAT_EQ(r.out[1], row.right);
    effect->onAudioThreadParked();
    effect.reset();
    // Holds for refused layouts as well: a bad port list is a failure but not unsafe, so the
    // module can still be unloaded.
    EXPECT_FALSE(module.loaded());
}

// The rows sit on both sides of each limit: 64 channels in a port, 128 in a direction and 16
// ports. Direction129 uses 64 + 64 + 1, so no single port is too large, and Ports17 has just 34
// channels, so the port count alone fails it. At least one output port is required.
// MainOutputSecond reads the second output, which has no matching input and carries 0.
// MonoMainOutput expects its one channel on both left and right.
const LayoutRow kLayouts[] = {
    {"Default", [](kova_tc_control&) {}, false, 0.5f, 0.5f},
    {"NoAudioPorts", [](kova_tc_control& c) { c.noAudioPorts = 1; }, false, 0.5f, 0.5f},
    {"Port64", [](kova_tc_control& c) { ports(c, {64}, {64}, 1, 1); }, false, 0.5f, 0.5f},
    {"Port65", [](kova_tc_control& c) { ports(c, {2}, {65}, 1, 1); }, true, 0.5f, 0.5f},
    {"Direction128", [](kova_tc_control& c) { ports(c, {2}, {64, 64}, 1, 1); }, false, 0.5f, 0.5f},
    {"Direction129", [](kova_tc_control& c) { ports(c, {2}, {64, 64, 1}, 1, 1); }, true, 0.5f, 0.5f},
    {"Ports16", [](kova_tc_control& c) { ports(c, {2}, std::vector<std::uint32_t>(16, 2), 1, 1); }, false, 0.5f, 0.5f},
    {"Ports17", [](kova_tc_control& c) { ports(c, {2}, std::vector<std::uint32_t>(17, 2), 1, 1); }, true, 0.5f, 0.5f},
    {"NoOutputPort", [](kova_tc_control& c) { ports(c, {2}, {}, 1, 0); }, true, 0.5f, 0.5f},
    // No main flag: port 0 serves; the module writes 0 into port 1 (no input there).
    {"NoMainFlag", [](kova_tc_control& c) { ports(c, {2, 2}, {2, 2}, 0, 0); }, false, 0.5f, 0.5f},
    {"MainOutputSecond", [](kova_tc_control& c) { ports(c, {2}, {2, 2}, 1, 2); }, false, 0.0f, 0.0f},
    {"MonoMainOutput", [](kova_tc_control& c) { ports(c, {1}, {1}, 1, 1); }, false, 0.5f, 0.5f},
};

// The row name becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Rows, ClapEffectLayout, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutRow>& row) { return std::string(row.param.name); });

TEST(HostedClapEffect, PreparingTwiceWithTheSameValuesKeepsTheActivation) {
    test::SimWorld world;
    TestClapModule module(world, "PrepareTwice");
    auto effect = test::makeClapEffect(module.path());
    ASSERT_NE(effect, nullptr);
    effect->prepare(480, 2, 48000);
    effect->prepare(480, 2, 48000);
    EXPECT_EQ(module.calls(KOVA_TC_ACTIVATE), 1u);
    EXPECT_EQ(module.calls(KOVA_TC_DEACTIVATE), 0u);
    EXPECT_EQ(module.control().lastActivateMaxFrames, 480u);
    EXPECT_DOUBLE_EQ(module.control().lastActivateRate, 48000.0);
    // A different block size does force a new activation, with a deactivate first. No park is
    // needed because no block has been processed yet.
    effect->prepare(960, 2, 48000);
    EXPECT_EQ(module.calls(KOVA_TC_ACTIVATE), 2u);
    EXPECT_EQ(module.calls(KOVA_TC_DEACTIVATE), 1u);
}

TEST(HostedClapEffect, ActivationFailures) {
    struct Row {
        const char* name;
        std::function<void(TestClapModule&)> setup;
        bool unsafe;
    };
    // A refusal is an ordinary answer: the effect fails, but it can be destroyed and its module
    // unloaded. A crash in activate, or in the port or latency query that belongs to activation,
    // also makes the effect unsafe, and the module stays loaded.
    const Row rows[] = {
        {"ActivateRefused", [](TestClapModule& m) { m.control().refuseActivate = 1; }, false},
        {"ActivateCrash", [](TestClapModule& m) { m.crashIn(KOVA_TC_ACTIVATE); }, true},
        {"PortsCrash", [](TestClapModule& m) { m.crashIn(KOVA_TC_AUDIO_PORTS_GET); }, true},
        {"LatencyCrash",
         [](TestClapModule& m) {
             // The latency extension has to be offered, or there would be no latency query to
             // crash in.
             m.control().hasLatency = 1;
             m.crashIn(KOVA_TC_LATENCY_GET);
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::SimWorld world;
        TestClapModule module(world, row.name);
        row.setup(module);
        auto effect = test::makeClapEffect(module.path());
        ASSERT_NE(effect, nullptr);
        effect->prepare(480, 2, 48000);
        EXPECT_TRUE(effect->isFailed());
        EXPECT_EQ(hosted(effect).isUnsafe(), row.unsafe);
        EXPECT_EQ(effect->latencySamples(), 0);
        // The input comes back unchanged, and the zero process count shows that the host did this
        // without calling the plug-in.
        EXPECT_FLOAT_EQ(runBlock(*effect, 480).out[0], 0.5f);
        EXPECT_EQ(module.calls(KOVA_TC_PROCESS), 0u);
        effect.reset();
        EXPECT_EQ(module.loaded(), row.unsafe);
    }
}

TEST(HostedClapEffect, LatencyIsReadAfterActivationAndClamped) {
    // 480 is returned as it is. 0x80000000 is 2147483648, one more than the largest signed 32-bit
    // int, so it becomes 0x7FFFFFFF.
    for (const std::uint32_t reported : {480u, 0x80000000u}) {
        test::SimWorld world;
        TestClapModule module(world, "Latency" + std::to_string(reported));
        module.control().hasLatency = 1;
        module.control().latency = reported;
        auto effect = test::makeClapEffect(module.path());
        ASSERT_NE(effect, nullptr);
        effect->prepare(480, 2, 48000);
        EXPECT_EQ(effect->latencySamples(), reported == 480u ? 480 : 0x7FFFFFFF);
    }
}

TEST(HostedClapEffect, ReactivationWhileProcessingMakesItUnsafe) {
    test::SimWorld world;
    TestClapModule module(world, "ReprepareProcessing");
    auto effect = test::makeClapEffect(module.path());
    ASSERT_NE(effect, nullptr);
    effect->prepare(480, 2, 48000);
    runBlock(*effect, 480);
    // Processing stays on between blocks; it is the park that ends it.
    ASSERT_TRUE(hosted(effect).isProcessing());
    effect->prepare(960, 2, 48000);  // the audio thread was not parked
    EXPECT_TRUE(effect->isFailed());
    EXPECT_TRUE(hosted(effect).isUnsafe());
    // The host refuses to deactivate a plug-in that is still processing. The effect becomes unsafe
    // instead, and its destruction then skips destroy and leaves the module loaded.
    EXPECT_EQ(module.calls(KOVA_TC_DEACTIVATE), 0u);
    testing::internal::CaptureStderr();
    effect.reset();
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[CLAP] abandoning unsafe effect instance after failed audio-thread quiesce"),
              std::string::npos);
    EXPECT_EQ(module.calls(KOVA_TC_DESTROY), 0u);
    EXPECT_TRUE(module.loaded());
}

TEST(HostedClapEffect, ALongBlockIsCutToMaxBlock) {
    test::SimWorld world;
    TestClapModule module(world, "LongBlock");
    auto effect = test::makeClapEffect(module.path());
    ASSERT_NE(effect, nullptr);
    effect->prepare(1024, 2, 48000);
    // The block's own frame count is lowered from 4096 to 1024, so the caller can see how much was
    // processed. A caller that reuses the block must set its frames again.
    const auto r = runBlock(*effect, 4096);
    EXPECT_EQ(r.frames, 1024u);
    EXPECT_EQ(module.control().lastFrames, 1024u);
    effect->onAudioThreadParked();
}

TEST(HostedClapEffect, ProcessErrorFailsUntilTheNextActivation) {
    test::SimWorld world;
    TestClapModule module(world, "ProcessError");
    module.control().processErrors = 1;
    auto effect = test::makeClapEffect(module.path());
    ASSERT_NE(effect, nullptr);
    // Gain 2 separates the two paths: an input of 0.5 comes out as 1.0 when processed and as 0.5
    // when passed through.
    effect->parameter(0)->setClamped(2.0f);
    effect->prepare(480, 2, 48000);
    EXPECT_FLOAT_EQ(runBlock(*effect, 480).out[0], 0.5f);  // the error: passed through
    EXPECT_TRUE(effect->isFailed());
    EXPECT_FALSE(hosted(effect).isUnsafe());
    EXPECT_FLOAT_EQ(runBlock(*effect, 480).out[0], 0.5f);
    // The second block never reached the plug-in, since a failed effect stops calling process.
    EXPECT_EQ(module.calls(KOVA_TC_PROCESS), 1u);
    effect->onAudioThreadParked();
    // The size differs from the first prepare on purpose: a changed value forces the new
    // activation that clears the failure.
    effect->prepare(960, 2, 48000);
    EXPECT_FALSE(effect->isFailed());
    EXPECT_FLOAT_EQ(runBlock(*effect, 480).out[0], 1.0f);
    effect->onAudioThreadParked();
}

TEST(HostedClapEffect, ProcessAndStartCrashesFailWithoutUnsafe) {
    // A crash in either call still lets the park succeed, so the effect is destroyed and the
    // module unloaded. A crash in stop, tested next, does not.
    for (const kova_tc_call call : {KOVA_TC_PROCESS, KOVA_TC_START}) {
        test::SimWorld world;
        TestClapModule module(world, "Crash" + std::to_string(call));
        module.crashIn(call);
        auto effect = test::makeClapEffect(module.path());
        ASSERT_NE(effect, nullptr);
        effect->prepare(480, 2, 48000);
        EXPECT_FLOAT_EQ(runBlock(*effect, 480).out[0], 0.5f);
        EXPECT_TRUE(effect->isFailed());
        EXPECT_FALSE(hosted(effect).isUnsafe());
        effect->onAudioThreadParked();
        effect.reset();
        EXPECT_EQ(module.calls(KOVA_TC_DESTROY), 1u);
        EXPECT_FALSE(module.loaded());
    }
}

TEST(HostedClapEffect, AStopCrashAtParkAbandonsTheInstanceAndKeepsTheModule) {
    test::SimWorld world;
    TestClapModule module(world, "StopCrash");
    module.crashIn(KOVA_TC_STOP);
    auto effect = test::makeClapEffect(module.path());
    ASSERT_NE(effect, nullptr);
    effect->prepare(480, 2, 48000);
    // Without a processed block there would be no processing to stop, and the park would not reach
    // the crash.
    runBlock(*effect, 480);
    effect->onAudioThreadParked();
    EXPECT_TRUE(effect->isFailed());
    EXPECT_TRUE(hosted(effect).isUnsafe());
    testing::internal::CaptureStderr();
    effect.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    const auto at = err.find("[CLAP] abandoning unsafe effect instance after failed audio-thread quiesce\n");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_GT(at, 0u);  // behind its time stamp
    EXPECT_EQ(module.calls(KOVA_TC_DESTROY), 0u);
    // Abandoning goes further than skipping destroy: the module's entry is not shut down either,
    // since the plug-in's code must stay in place for the instance left behind.
    EXPECT_EQ(module.calls(KOVA_TC_ENTRY_DEINIT), 0u);
    EXPECT_TRUE(module.loaded());
}

TEST(HostedClapEffect, ADestroyCrashRetainsTheModule) {
    test::SimWorld world;
    TestClapModule module(world, "DestroyCrash");
    module.crashIn(KOVA_TC_DESTROY);
    auto effect = test::makeClapEffect(module.path());
    ASSERT_NE(effect, nullptr);
    effect->prepare(480, 2, 48000);
    runBlock(*effect, 480);
    // The park succeeds here, so destruction takes its normal course and the fault comes from
    // destroy itself. That is why the message differs from the one for an abandoned instance.
    effect->onAudioThreadParked();
    testing::internal::CaptureStderr();
    effect.reset();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[CLAP] effect destroy faulted; retaining module\n"),
              std::string::npos);
    EXPECT_TRUE(module.loaded());
    // The entry is faulted for good: the next creation fails at the entry.
    std::string error;
    EXPECT_EQ(test::makeClapEffect(module.path(), &error), nullptr);
    EXPECT_EQ(error, "clap_entry init() failed");
}

TEST(HostedClapEffect, MainThreadCallsRunOnTheMessageThread) {
    // Started before the effect is created, so that a message thread exists to take the
    // main-thread calls.
    ASSERT_TRUE(JuceHost::instance().start());
    test::SimWorld world;
    TestClapModule module(world, "Threads");
    auto effect = test::makeClapEffect(module.path());
    ASSERT_NE(effect, nullptr);
    effect->prepare(480, 2, 48000);
    runBlock(*effect, 480);
    // runBlock calls process directly, so this is the test's own thread. Create shares it, while
    // init, activate, the extension queries and destroy must all land on one other thread.
    const int self = module.threadOf(KOVA_TC_PROCESS);
    EXPECT_EQ(module.threadOf(KOVA_TC_CREATE), self);  // the creating thread
    EXPECT_NE(module.threadOf(KOVA_TC_INIT), self);
    EXPECT_EQ(module.threadOf(KOVA_TC_ACTIVATE), module.threadOf(KOVA_TC_INIT));
    EXPECT_EQ(module.threadOf(KOVA_TC_GET_EXTENSION), module.threadOf(KOVA_TC_INIT));
    effect->onAudioThreadParked();
    // Destroyed while the host still runs, because destroy has to be carried out on the message
    // thread.
    effect.reset();
    EXPECT_EQ(module.threadOf(KOVA_TC_DESTROY), module.threadOf(KOVA_TC_INIT));
    JuceHost::instance().stop();
}

TEST(HostedClapEffect, StateSavesAndLoadsThroughTheStreams) {
    test::SimWorld world;
    TestClapModule module(world, "State");
    module.control().hasState = 1;
    auto effect = test::makeClapEffect(module.path());
    ASSERT_NE(effect, nullptr);
    // State works on an effect that was never prepared; creation alone is enough to find the
    // extension.
    ASSERT_TRUE(effect->hasStateBlob());
    std::vector<std::uint8_t> blob;
    ASSERT_TRUE(effect->getState(blob));
    EXPECT_EQ(std::string(blob.begin(), blob.end()), "KOVA");
    EXPECT_TRUE(effect->setState(blob.data(), blob.size()));
    EXPECT_EQ(module.control().stateSize, 4u);

    // An empty size, a null pointer and a size one byte over 1 GiB are refused by the host, so the
    // load count stays at 1 from the earlier success. The oversized call passes a 4-byte buffer,
    // so the size must be checked before the data is read.
    EXPECT_FALSE(effect->setState(blob.data(), 0));
    EXPECT_FALSE(effect->setState(nullptr, 4));
    EXPECT_FALSE(effect->setState(blob.data(), 0x40000001ull));
    EXPECT_EQ(module.calls(KOVA_TC_STATE_LOAD), 1u);

    EXPECT_EQ(module.control().lastWrite, 4);
    module.control().saveMode = 1;  // a null buffer: -1, and the save fails
    EXPECT_FALSE(effect->getState(blob));
    EXPECT_EQ(module.control().lastWrite, -1);
    // The 4 bytes from the earlier save are gone: a failed save empties the caller's vector and
    // does not leave old data that could pass for a new state.
    EXPECT_TRUE(blob.empty());
    module.control().saveMode = 2;  // one write over 1 GiB fails the save, though the plug-in answers true
    EXPECT_FALSE(effect->getState(blob));
    EXPECT_EQ(module.control().lastWrite, -1);
    EXPECT_TRUE(blob.empty());
}

TEST(HostedClapEffect, AFaultedLoadForgetsTheStateExtension) {
    test::SimWorld world;
    TestClapModule module(world, "LoadCrash");
    module.control().hasState = 1;
    module.crashIn(KOVA_TC_STATE_LOAD);
    auto effect = test::makeClapEffect(module.path());
    ASSERT_NE(effect, nullptr);
    const std::uint8_t bytes[] = {1, 2, 3};
    // After the crash the extension is dropped, so later saves and loads are refused without
    // entering the plug-in's state code again.
    EXPECT_FALSE(effect->setState(bytes, sizeof bytes));
    EXPECT_FALSE(effect->hasStateBlob());
    std::vector<std::uint8_t> blob;
    EXPECT_FALSE(effect->getState(blob));
}

TEST(HostedClapEffect, WithoutStateExtensionStateIsRefused) {
    test::SimWorld world;
    TestClapModule module(world, "NoState");
    auto effect = test::makeClapEffect(module.path());
    ASSERT_NE(effect, nullptr);
    EXPECT_FALSE(effect->hasStateBlob());
    const std::uint8_t bytes[] = {1};
    EXPECT_FALSE(effect->setState(bytes, 1));
    // The refusal comes from the host, before any call into the plug-in.
    EXPECT_EQ(module.calls(KOVA_TC_STATE_LOAD), 0u);
}

TEST(HostedClapEffect, ValuesRefreshedAfterLoadEchoNoEvent) {
    test::SimWorld world;
    TestClapModule module(world, "LoadRefresh");
    auto& c = module.control();
    c.hasState = 1;
    c.paramSpecs = 1;
    c.params[0] = kova_tc_param{7, CLAP_PARAM_IS_AUTOMATABLE, 0.0, 1.0, 0.25, 0.25, "Mix", -1, 0};
    auto effect = test::makeClapEffect(module.path());
    ASSERT_NE(effect, nullptr);
    effect->prepare(480, 2, 48000);
    c.params[0].value = 0.75;  // what the loaded state sets
    const std::uint8_t bytes[] = {1, 2};
    ASSERT_TRUE(effect->setState(bytes, sizeof bytes));
    // A successful load makes the host read the parameter values again, replacing what it held
    // from creation.
    EXPECT_FLOAT_EQ(effect->parameter(0)->value, 0.75f);
    runBlock(*effect, 480);
    // The refreshed 0.75 must also count as the value already sent. Otherwise the next block would
    // see a change and send the plug-in its own value back as an event.
    EXPECT_EQ(c.paramEvents, 0u);
    effect->onAudioThreadParked();
}

TEST(HostedClapEffect, HostRecordDeclaresItsVersionAndServesThreeExtensions) {
    test::SimWorld world;
    TestClapModule module(world, "HostRecord");
    auto effect = test::makeClapEffect(module.path());
    ASSERT_NE(effect, nullptr);
    // These fields are what the module saw of the host when the effect was created; the record
    // itself is checked further down.
    EXPECT_EQ(module.control().hostMajor, 1u);
    EXPECT_EQ(module.control().hostMinor, 2u);
    EXPECT_EQ(module.control().hostRevision, 8u);
    EXPECT_EQ(module.control().hostServesGui, 0u);
    EXPECT_EQ(module.control().hostServesThreadCheck, 0u);
    EXPECT_EQ(module.control().hostServesParams, 1u);
    const clap_host* host = hosted(effect).hostRecord();
    EXPECT_STREQ(host->name, "KOVA");
    EXPECT_STREQ(host->version, "1.0.0");
    EXPECT_EQ(host->get_extension(host, nullptr), nullptr);
    EXPECT_NE(host->get_extension(host, "clap.latency"), nullptr);
    EXPECT_NE(host->get_extension(host, "clap.state"), nullptr);
    // Extension ids must match in full, so a longer id that merely begins with clap.params gets
    // null, as a null id does.
    EXPECT_EQ(host->get_extension(host, "clap.params.draft"), nullptr);
}

}  // namespace
}  // namespace kova
