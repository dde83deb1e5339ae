// What the plug-in asks of the host (from inside process, as plug-ins do) and how the
// engine's service call answers it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/hosting/clap/hosted_clap_instrument.h"
#include "engine/hosting/clap/hosted_clap_plugin.h"
#include "engine/hosting/clap/tests/clap_effect_test_support.h"
#include "engine/hosting/hosts/juce_host.h"
#include "tests/support/eventually.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_clap_module.h"

namespace kova {
namespace {

using test::eventually;
using test::runBlock;
using test::TestClapModule;

// Collects what the notifier reports. The fields are atomic because requests can be raised on
// different threads, and bits are only ever added, so a check sees everything since the notifier
// was installed.
struct Notes {
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> bits{0};
    static void record(void* context, std::uint32_t bits) {
        auto* self = static_cast<Notes*>(context);
        self->calls.fetch_add(1);
        self->bits.fetch_or(bits);
    }
};

// Drives one effect on a test module whose control block tells the plug-in what to ask for.
// Members are destroyed in reverse, so the effect goes before the module and the world it relies
// on.
class ClapCallbacks : public ::testing::Test {
protected:
    void make(const std::string& name) {
        module = std::make_unique<TestClapModule>(world, name);
        // Runs before the effect is created, so that creation and the first activation already see
        // the changed controls.
        setup(module->control());
        effect = test::makeClapEffect(module->path());
        ASSERT_NE(effect, nullptr);
        effect->prepare(480, 2, 48000);
        ASSERT_FALSE(effect->isFailed());
        effect->setRequestNotifier(&notes, &Notes::record);
    }
    // One block in which the plug-in makes `requests`.
    void blockWith(std::uint32_t requests) {
        module->control().requests = requests;
        runBlock(*effect, 480);
        // Cleared so that later blocks do not make the same requests again.
        module->control().requests = 0;
    }
    // An equal sum before and after a step shows that none of the counted plug-in calls was made
    // in it.
    std::uint32_t allCalls() const {
        std::uint32_t sum = 0;
        for (int c = 0; c < KOVA_TC_CALL_COUNT; ++c) sum += module->calls(static_cast<kova_tc_call>(c));
        return sum;
    }
    void TearDown() override {
        // Stops processing while the effect still exists. Otherwise its destructor would find the
        // plug-in running and abandon it as unsafe.
        if (effect) effect->onAudioThreadParked();
    }
    virtual void setup(kova_tc_control&) {}
    test::SimWorld world;
    std::unique_ptr<TestClapModule> module;
    std::unique_ptr<PluginBase> effect;
    Notes notes;
};

TEST_F(ClapCallbacks, ARestartWaitsForAServiceThatAllowsIt) {
    make("Restart");
    blockWith(KOVA_TC_REQ_RESTART);
    // Bit 2 is the restart request and bit 1 the service request, here and in the tests below.
    EXPECT_EQ(effect->pendingRequests(), 2u);
    EXPECT_EQ(notes.bits.load(), 2u);
    EXPECT_FLOAT_EQ(runBlock(*effect, 480).out[0], 0.5f);  // passes through while pending
    const int before = notes.calls.load();
    EXPECT_EQ(effect->serviceNonRealtimeRequests(false), 0u);
    EXPECT_EQ(effect->pendingRequests(), 2u);
    // The refused restart is raised again inside the service call, and that is the extra
    // notification.
    EXPECT_EQ(notes.calls.load(), before + 1);  // re-notified
    EXPECT_EQ(module->calls(KOVA_TC_ACTIVATE), 1u);
    effect->onAudioThreadParked();
    effect->serviceNonRealtimeRequests(true);
    EXPECT_EQ(effect->pendingRequests(), 0u);
    EXPECT_EQ(module->calls(KOVA_TC_ACTIVATE), 2u);
    // The stop came at the end of the block that asked for the restart, so parking found nothing
    // left to stop.
    EXPECT_EQ(module->calls(KOVA_TC_STOP), 1u);
    // A gain of 2 turns 0.5 into 1.0, which shows that the plug-in is processing again; passing
    // through would still give 0.5.
    effect->parameter(0)->setClamped(2.0f);
    EXPECT_FLOAT_EQ(runBlock(*effect, 480).out[0], 1.0f);
}

// While a restart waits, a block longer than the prepared one passes through whole.
TEST_F(ClapCallbacks, ARestartPendingPassesTheWholeInputBlockThrough) {
    make("RestartWhole");
    blockWith(KOVA_TC_REQ_RESTART);
    ASSERT_EQ(effect->pendingRequests(), 2u);
    // The effect was prepared for 480 frames, and the clamp to that size applies only to blocks
    // the plug-in takes part in. The output starts at -9, so a sample left unwritten would show.
    const test::EffectRun run = runBlock(*effect, 1000, 2, 0.25f);
    EXPECT_EQ(run.frames, 1000u);
    for (std::size_t i = 0; i < run.out.size(); ++i) ASSERT_EQ(run.out[i], 0.25f) << "sample " << i;
}

TEST_F(ClapCallbacks, RescanAllTakesOnlyTheFullRebuildPath) {
    make("RescanAll");
    blockWith(KOVA_TC_REQ_RESCAN_ALL | KOVA_TC_REQ_RESCAN_VALUES);
    EXPECT_EQ(effect->pendingRequests(), 2u);
    // Bit 1 would mean that the values rescan had been queued as a service of its own.
    EXPECT_EQ(notes.bits.load(), 2u);
    module->control().paramSpecs = 0;
    // Changed after the request was made, so a count of 3 can only come from the rebuild during
    // the restart.
    module->control().paramCount = 3;  // the rebuild sees three parameters
    effect->onAudioThreadParked();
    effect->serviceNonRealtimeRequests(true);
    EXPECT_EQ(effect->numParameters(), 3u);
    EXPECT_EQ(module->calls(KOVA_TC_ACTIVATE), 2u);
}

TEST_F(ClapCallbacks, MarkDirtyAloneAnswersStateChangedWithoutCallingThePlugin) {
    make("MarkDirty");
    blockWith(KOVA_TC_REQ_MARK_DIRTY);
    EXPECT_EQ(notes.bits.load(), 1u);
    const std::uint32_t before = allCalls();
    // The service does hop to the message thread, but with no other flag set it has nothing to
    // call. Latency and layout stay as they were, so bit 1 of the answer is clear.
    EXPECT_EQ(effect->serviceNonRealtimeRequests(true), 2u);
    EXPECT_EQ(allCalls(), before);
}

TEST_F(ClapCallbacks, CallbackAndLatencyAreServicedOnTheMainThread) {
    make("Callback");
    module->control().hasLatency = 1;
    effect->onAudioThreadParked();
    // The block size has to differ from the 480 of make(), since an equal configuration keeps the
    // old activation and would not look up the latency extension again.
    effect->prepare(960, 2, 48000);
    module->control().latency = 64;
    blockWith(KOVA_TC_REQ_CALLBACK | KOVA_TC_REQ_LATENCY_CHANGED);
    EXPECT_EQ(module->calls(KOVA_TC_ON_MAIN_THREAD), 0u);  // callbacks only record
    // The latency read during the service differs from the one before it, which sets bit 1 of the
    // answer.
    EXPECT_EQ(effect->serviceNonRealtimeRequests(false), 1u);
    EXPECT_EQ(module->calls(KOVA_TC_ON_MAIN_THREAD), 1u);
    EXPECT_EQ(effect->latencySamples(), 64);
}

TEST_F(ClapCallbacks, AnInfoRescanThatChangesTheIdsRestartsWithAFullRebuild) {
    make("InfoRescan");
    module->control().paramCount = 2;
    blockWith(KOVA_TC_REQ_RESCAN_INFO);
    // The rescan itself needs only a service. That the list has changed is not known until the
    // service compares it.
    EXPECT_EQ(effect->pendingRequests(), 1u);
    effect->serviceNonRealtimeRequests(false);
    EXPECT_EQ(effect->pendingRequests(), 2u);  // the structure changed: a restart
    effect->onAudioThreadParked();
    // Allowed only after parking, because a plug-in that still processes cannot be deactivated.
    effect->serviceNonRealtimeRequests(true);
    EXPECT_EQ(effect->numParameters(), 2u);
}

TEST_F(ClapCallbacks, AValuesRescanRefreshesAndSendsBack) {
    make("ValuesRescan");
    blockWith(KOVA_TC_REQ_RESCAN_VALUES);
    effect->serviceNonRealtimeRequests(false);
    EXPECT_FLOAT_EQ(effect->parameter(0)->value, 1.0f);
}

TEST_F(ClapCallbacks, APluginPushDuringProcessIsSeenAndNotEchoed) {
    make("Push");
    module->control().pushId = KOVA_TC_GAIN_PARAM_ID;
    module->control().pushValue = 1.5;
    blockWith(KOVA_TC_REQ_PUSH_PARAM);
    // The value pushed during process is visible as soon as the block has returned, with no
    // service call needed.
    EXPECT_FLOAT_EQ(effect->parameter(0)->value, 1.5f);
    runBlock(*effect, 480);
    // Sending the pushed value back would count as one event here.
    EXPECT_EQ(module->control().paramEvents, 0u);
    effect->parameter(0)->setClamped(0.5f);
    // A gain of 0.5 on an input of 0.5 gives 0.25, so the host's own change does reach the
    // plug-in, as exactly one event.
    EXPECT_FLOAT_EQ(runBlock(*effect, 480).out[0], 0.25f);
    EXPECT_EQ(module->control().paramEvents, 1u);
    EXPECT_DOUBLE_EQ(module->control().lastParamValue, 0.5);
}

TEST_F(ClapCallbacks, AFlushRequestFlushesOnTheNextBlock) {
    make("Flush");
    blockWith(KOVA_TC_REQ_FLUSH);
    // The request is made inside process, after that block has checked for a flush, so the next
    // block is the first that can answer it.
    EXPECT_EQ(module->calls(KOVA_TC_PARAMS_FLUSH), 0u);
    runBlock(*effect, 480);
    EXPECT_EQ(module->calls(KOVA_TC_PARAMS_FLUSH), 1u);
}

TEST_F(ClapCallbacks, ANotifierInstalledWhileRequestsArePendingIsCalledOnce) {
    make("LateNotifier");
    // Removing the notifier does not stop requests from being recorded.
    effect->setRequestNotifier(nullptr, nullptr);
    blockWith(KOVA_TC_REQ_CALLBACK);
    EXPECT_EQ(notes.calls.load(), 0u);  // recorded, not notified
    EXPECT_EQ(effect->pendingRequests(), 1u);
    Notes late;
    effect->setRequestNotifier(&late, &Notes::record);
    // Installing a notifier hands over the bits already pending in a single call.
    EXPECT_EQ(late.calls.load(), 1);
    EXPECT_EQ(late.bits.load(), 1u);
}

TEST_F(ClapCallbacks, AFailureThatDropsTheLatencyIsReported) {
    make("LatencyReport");
    module->control().hasLatency = 1;
    module->control().latency = 32;
    effect->onAudioThreadParked();
    // A new block size forces another activation, and that is where the latency of 32 is picked
    // up.
    effect->prepare(960, 2, 48000);
    ASSERT_EQ(effect->latencySamples(), 32);
    module->crashIn(KOVA_TC_PROCESS);
    runBlock(*effect, 480);
    EXPECT_TRUE(effect->isFailed());
    EXPECT_EQ(effect->latencySamples(), 0);
    EXPECT_EQ(notes.bits.load() & 1u, 1u);
    // The latency was already 0 when this service began, so comparing before and after shows no
    // change. Bit 1 comes from the report that the failure left behind.
    EXPECT_EQ(effect->serviceNonRealtimeRequests(false) & 1u, 1u);
}

// A hosted CLAP object under test through what the service test needs of it.
struct Served {
    std::function<void()> block;  // one block on the audio thread
    std::function<std::uint32_t()> service;
    std::function<std::int32_t()> latency;
    std::function<std::uint32_t()> pending;
    std::function<bool()> failed;
    std::function<bool()> unsafe;
    std::function<void()> park;
};

// The message thread refusing a service's hop (the host shutting down while another
// plug-in's callback holds it) is the service throwing: the object fails unsafe, its
// latency drops to 0 and the answer asks for a graph rebuild.
TEST(ClapService, AServiceWhoseHopIsRefusedFailsUnsafeWithLatencyZero) {
    for (const bool instrument : {false, true}) {
        SCOPED_TRACE(instrument ? "instrument" : "effect");
        test::SimWorld world;
        // Two modules are needed: one plug-in occupies the message thread while the other one's
        // service tries to get onto it.
        TestClapModule holder(world, "Holder");
        TestClapModule module(world, "Served");
        ASSERT_TRUE(holder.ok() && module.ok());
        module.control().classes[0].instrument = instrument ? 1 : 0;
        module.control().hasLatency = 1;
        module.control().latency = 32;
        JuceHost& host = JuceHost::instance();
        ASSERT_TRUE(host.start());
        auto holding = test::makeClapEffect(holder.path());
        ASSERT_TRUE(holding);
        holding->prepare(480, 2, 48000);
        std::unique_ptr<PluginBase> effect;
        std::unique_ptr<instruments::IInstrument> synth;
        std::vector<float> synthOut(960, 0.0f);
        // The functions set below capture the loop's locals by reference, so they are valid only
        // within this iteration.
        Served served;
        if (instrument) {
            synth = createClapInstrument(module.path(), "", 48000, 2, nullptr);
            ASSERT_TRUE(synth);
            auto* hosted = static_cast<HostedClapInstrument*>(synth.get());
            served = {[&] { synth->render(synthOut.data(), 480, nullptr, 0); },
                      [&] { return synth->serviceNonRealtimeRequests(false); },
                      [&] { return synth->latencySamples(); },
                      [&] { return synth->pendingRequests(); },
                      [&] { return synth->isFailed(); },
                      [hosted] { return hosted->isUnsafe(); },
                      [&] { synth->onAudioThreadParked(false); }};
        } else {
            effect = test::makeClapEffect(module.path());
            ASSERT_TRUE(effect);
            effect->prepare(480, 2, 48000);
            auto* hosted = static_cast<HostedClapPlugin*>(effect.get());
            served = {[&] { runBlock(*effect, 480); },
                      [&] { return effect->serviceNonRealtimeRequests(false); },
                      [&] { return effect->latencySamples(); },
                      [&] { return effect->pendingRequests(); },
                      [&] { return effect->isFailed(); },
                      [hosted] { return hosted->isUnsafe(); },
                      [&] { effect->onAudioThreadParked(); }};
        }
        ASSERT_EQ(served.latency(), 32);
        // Both plug-ins ask for a callback, so each has a service pending that must hop to the
        // message thread.
        for (auto* m : {&holder, &module}) m->control().requests = KOVA_TC_REQ_CALLBACK;
        runBlock(*holding, 480);
        served.block();
        for (auto* m : {&holder, &module}) m->control().requests = 0;
        ASSERT_EQ(served.pending(), 1u);

        holder.holdMainThread(true);
        // Runs on its own thread because it does not return until the held callback is let go.
        auto holdingService = std::async(std::launch::async, [&] { return holding->serviceNonRealtimeRequests(false); });
        // Waits until the callback is really running, so the message thread is known to be
        // occupied before the host is told to stop.
        const bool held = eventually([&] { return holder.calls(KOVA_TC_ON_MAIN_THREAD) == 1; });
        // Stopping is also given its own thread, and it is joined only after the held callback has
        // been released.
        std::thread stopper([&] { host.stop(); });
        // Once the host refuses new work, a hop of no work throws too; hops queued before
        // that run when the held callback returns.
        std::vector<std::future<void>> queued;
        bool refused = false;
        // Probes until the host turns work away, with 3000 tries of 20 ms as the limit, about a
        // minute.
        for (int i = 0; held && i < 3000 && !refused; ++i) {
            auto probe = std::async(std::launch::async, [] { JuceHost::instance().callOnMessageThread([] {}); });
            if (probe.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
                // The destructor of a future from std::async waits for its task. Dropping a queued
                // probe here would block the loop for as long as the message thread is held, so it
                // is kept until the release.
                queued.push_back(std::move(probe));
                continue;
            }
            try {
                probe.get();
            } catch (const std::runtime_error&) {
                refused = true;
            }
        }
        std::uint32_t answer = 0;
        // Called only once the refusal is certain; earlier, the hop would queue behind the held
        // callback and this thread would wait for a release it has yet to make.
        if (refused) answer = served.service();
        // Everything is released and joined before the first ASSERT, since returning with a
        // joinable std::thread would end the whole test program.
        holder.holdMainThread(false);
        stopper.join();
        for (auto& f : queued) f.get();
        // The held service did run to its end, and a callback alone changes neither latency nor
        // state.
        EXPECT_EQ(holdingService.get(), 0u);
        ASSERT_TRUE(held);
        ASSERT_TRUE(refused);

        // Bit 1 comes from the branch that catches the refused hop, where the latency of 32 was
        // dropped to 0.
        EXPECT_EQ(answer, 1u);
        EXPECT_TRUE(served.failed());
        EXPECT_TRUE(served.unsafe());
        EXPECT_EQ(served.latency(), 0);
        EXPECT_EQ(module.calls(KOVA_TC_ON_MAIN_THREAD), 0u) << "the refused work never ran";
        // An output of 0.5 could also come from the plug-in at a gain of 1, so the call count is
        // what proves it was left out.
        const std::uint32_t processed = module.calls(KOVA_TC_PROCESS);
        served.block();
        EXPECT_EQ(module.calls(KOVA_TC_PROCESS), processed) << "a failed object no longer calls the plug-in";
        if (effect) {
            EXPECT_FLOAT_EQ(runBlock(*effect, 480).out[0], 0.5f) << "a failed effect passes audio through";
        }
        // Both objects are parked before they go out of scope, so the holding effect is stopped
        // and can be released in the normal way.
        holding->onAudioThreadParked();
        served.park();
    }
}

}  // namespace
}  // namespace kova
