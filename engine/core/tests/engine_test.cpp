// The facade and its state: construction defaults, teardown, the soft failures of a facade
// without state, and the small support routines.
#define KOVA_REALTIME_COUNTS_DEFINE
#include "engine/core/tests/realtime_counts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "engine/core/engine_support.h"
#include "engine/core/workers/rvc_recovery_threads.h"
#include "engine/core/tests/engine_test_support.h"
#include "engine/driver/tests/audio_world_fixture.h"
#include "engine/routing/tests/catalogue_fixtures.h"
#include "engine/routing/audio_session_router.h"
#include "kova/platform/audio/audio_policy_config.h"
#include "kova/platform/faults/guarded_call.h"
#include "tests/support/sim_midi.h"

// A fault inside a node's prepare leaves the graph's preparation by a jump, and the working
// tables of that preparation stay behind: the known cost of containing such a fault.
extern "C" const char* __lsan_default_suppressions();
// LeakSanitizer matches the pattern against the stack of the allocation, so a leak of memory
// allocated anywhere beneath prepare is hidden, whether or not a fault caused it.
extern "C" const char* __lsan_default_suppressions() { return "leak:kova::AudioGraph::prepare\n"; }

namespace kova::test {
namespace {

// The fixture's `impl` and `devices` refer into the engine, so a test that calls engine.reset()
// must not touch either of them afterwards. Such tests check counters, captured output or the
// process-wide pointer instead.
class EngineTest : public EngineFixture {};

TEST_F(EngineTest, FreshEngineKeepsEveryCableMuted) {
    for (unsigned c = 0; c < kCables; ++c) {
        EXPECT_TRUE(impl.cableMuted[c].load()) << c;
        EXPECT_EQ(impl.cableGain[c].load(), 1.0f);
        EXPECT_EQ(impl.cableKind[c].load(), CableKind::AppCable);
        EXPECT_EQ(impl.midiDeviceIndex[c], -1);
        EXPECT_EQ(impl.midiChannelFilter[c], -1);
        EXPECT_TRUE(impl.instrumentEnabled[c]);
        const CableMeterSnapshot meters = engine->getCableMeters(c);
        EXPECT_TRUE(meters.muted);
        EXPECT_EQ(meters.gain, 1.0f) << "before the first recomputation the meter shows the cable gain";
    }
    EXPECT_EQ(impl.selectedMonitorBus, 0);
    EXPECT_EQ(impl.effectiveMonitorBus.load(), -1);
    EXPECT_EQ(impl.masterNodeId.load(), 500u);
    // The top bit acts as a closed gate: while it is set, a plug-in request signals nothing, and
    // the plug-in request test below opens it by storing 0. The cast makes the comparison
    // unsigned.
    EXPECT_EQ(static_cast<std::uint32_t>(impl.notifierInFlight.load()), 0x80000000u)
        << "no plug-in callback may signal before start";
    EXPECT_FALSE(impl.running.load());
    EXPECT_FALSE(impl.graphReady.load());
    EXPECT_EQ(impl.buses.max_load_factor(), 1.0f);
    EXPECT_EQ(impl.graphStateWord.load(), 0u);
}

// A detached engine has no Impl, so each operation has to answer with false, NotCommitted or an
// empty snapshot instead of reaching for state. Both callbacks set the same flag, so one check at
// the end shows that neither ran.
TEST(EngineDetached, EveryOperationFailsSoftly) {
    Engine engine{Engine::Detached{}};
    bool ran = false;
    EXPECT_EQ(engine.impl(), nullptr);
    EXPECT_FALSE(engine.start());
    engine.stop();
    engine.markSessionDirty();
    EXPECT_FALSE(engine.setSend(0, "bus-1", 0.0f, false, false));
    engine.clearCableSends(0);
    engine.setMonitorBus("bus-1");
    EXPECT_FALSE(engine.setBusGain("bus-1", 0.0f));
    EXPECT_FALSE(engine.setBusMuted("bus-1", true));
    engine.resetLoudness();
    EXPECT_FALSE(engine.cableHasSource(0));
    const CableMeterSnapshot meters = engine.getCableMeters(0);
    EXPECT_FALSE(meters.active);
    EXPECT_EQ(meters.midiDevice, -1);
    // Gain 0 belongs to the empty snapshot. An engine with state reports 1.0 here even before it
    // has started, so the two cases can be told apart.
    EXPECT_EQ(meters.gain, 0.0f);
    EXPECT_EQ(engine.applyGraphMutation([&] { ran = true; }), Engine::GraphMutationOutcome::NotCommitted);
    EXPECT_EQ(engine.republishGraph(), Engine::GraphMutationOutcome::NotCommitted);
    engine.runUnderEngineLock([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_STREQ(kEngineNotInitialized, "engine is not initialized");
}

TEST_F(EngineTest, StartStaysASeamThatReportsFailure) {
    OutputCapture capture;
    EXPECT_FALSE(engine->start());
    // Stopping after a failed start has to be harmless and must leave `running` clear.
    engine->stop();
    EXPECT_FALSE(impl.running.load());
}

TEST_F(EngineTest, DestructionClearsTheProcessWidePointerFirst) {
    // The pointer is stored by hand because no start has succeeded that could have set it. It
    // outlives the engine, so leaving it set would leave a dangling address for whoever loads it
    // next.
    activeEngineImpl().store(&impl);
    engine.reset();
    EXPECT_EQ(activeEngineImpl().load(), nullptr);
}

TEST_F(EngineTest, DestructionLeavesAnotherEnginesPointerAlone) {
    Engine other;
    // The pointer names `other` while the fixture's engine is destroyed, so the destructor has to
    // compare before it clears. An unconditional clear would cut off an engine that is still
    // alive.
    activeEngineImpl().store(other.impl());
    engine.reset();
    EXPECT_EQ(activeEngineImpl().load(), other.impl());
    activeEngineImpl().store(nullptr);
}

TEST_F(EngineTest, DestructionWaitsAtMostThreeSecondsForRecoveryThreads) {
    OutputCapture capture;
    // The count is raised without a thread behind it, so it cannot fall during the reset and the
    // destructor has to run its whole wait.
    activeRvcRecoveryThreads.fetch_add(1);
    const auto start = std::chrono::steady_clock::now();
    engine.reset();
    const auto waited = std::chrono::steady_clock::now() - start;
    // Taken back before the checks, because the counter is process-wide and a later engine's
    // destructor would otherwise wait on it as well.
    activeRvcRecoveryThreads.fetch_sub(1);
    // The lower bound sits 100 ms under the three seconds to allow for timer slack. The upper
    // bound is loose, so a busy machine does not fail the test while an endless wait still would.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the engine is destroyed anyway";
    EXPECT_EQ(OutputCapture::count(capture.out(), "[Engine] voice-changer recovery thread still running at exit\n"),
              1u);
}

TEST_F(EngineTest, DestructionGoesOnOnceTheRecoveryThreadEnds) {
    OutputCapture capture;
    // The scope keeps the thread counted for about 200 ms. The loop below waits until the count is
    // visible; without it the reset could run before the thread had registered and pass without
    // having waited for anything.
    std::thread recovery([] {
        RvcRecoveryThreadScope scope;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    while (activeRvcRecoveryThreads.load() == 0) std::this_thread::yield();
    engine.reset();
    recovery.join();
    EXPECT_EQ(capture.out().find("voice-changer recovery thread still running"), std::string::npos);
}

// Count their own destruction, so a destroyed object is told from a leaked one.
class TeardownWitnessEffect final : public GainEffect {
public:
    // Keeps a reference, so the counter must outlive the effect. The teardown test declares its
    // counters as locals and destroys the engine before they go out of scope.
    explicit TeardownWitnessEffect(int& destroyed) : destroyed_(destroyed) {}
    ~TeardownWitnessEffect() override { ++destroyed_; }

private:
    int& destroyed_;
};

class TeardownWitnessInstrument final : public CountingInstrument {
public:
    explicit TeardownWitnessInstrument(int& destroyed) : destroyed_(destroyed) {}
    ~TeardownWitnessInstrument() override { ++destroyed_; }

private:
    int& destroyed_;
};

// Cable 2 carries an instrument and a chain, cable 7 a chain alone. The expected totals of one
// instrument and two effects therefore also cover a chain on a cable that was never made a MIDI
// channel.
TEST_F(EngineTest, DestructionDestroysChannelsAndChains) {
    int instrumentsDestroyed = 0;
    int effectsDestroyed = 0;
    makeMidiChannel(impl, 2, std::make_unique<TeardownWitnessInstrument>(instrumentsDestroyed));
    chainOf(impl, 2).appendPlugin(std::make_unique<TeardownWitnessEffect>(effectsDestroyed), "");
    chainOf(impl, 7).appendPlugin(std::make_unique<TeardownWitnessEffect>(effectsDestroyed), "");
    setSimMidiDevices({{0, "Teardown Keys", ""}});
    impl.midiInput[2] = std::make_unique<MidiInputPort>();
    // The port is handed the address of the ring inside cable 2's instrument node, so the port
    // must not deliver events once that node is destroyed.
    ASSERT_TRUE(impl.midiInput[2]->open(0, &impl.instrumentNode[2]->ring, true));
    // One message reaches one open port. This makes the 0 after the reset meaningful: the same
    // call found a receiver before.
    ASSERT_EQ(playSimMidi(0, 0x90, 60, 100), 1u);

    engine.reset();
    EXPECT_EQ(instrumentsDestroyed, 1);
    EXPECT_EQ(effectsDestroyed, 2);
    EXPECT_EQ(playSimMidi(0, 0x90, 60, 100), 0u) << "the channel's input port is gone with it";
    setSimMidiDevices({});
}

TEST_F(EngineTest, SessionDirtyStampsUnlessARestoreRuns) {
    // While a restore runs, the call must leave the tick at 0, so that loading a session does not
    // mark that session as changed.
    impl.sessionRestoreRunning.store(true);
    engine->markSessionDirty();
    EXPECT_EQ(impl.sessionDirtyTick.load(), 0u);
    impl.sessionRestoreRunning.store(false);
    // An auto-reset event that starts unsignalled. The wait with a zero timeout below succeeds
    // only if markSessionDirty has set it, since nothing else in the test does.
    impl.stateWorkerWakeEvent = p::CreateEventW(nullptr, p::FALSE, p::FALSE, nullptr);
    engine->markSessionDirty();
    EXPECT_NE(impl.sessionDirtyTick.load(), 0u);
    EXPECT_EQ(p::WaitForSingleObject(impl.stateWorkerWakeEvent, 0), p::WAIT_OBJECT_0) << "the state worker is woken";
    p::CloseHandle(impl.stateWorkerWakeEvent);
    // Cleared after closing, so that the engine's teardown does not find a handle that is no
    // longer valid.
    impl.stateWorkerWakeEvent = nullptr;
}

TEST_F(EngineTest, PluginRequestsAreDroppedWhileClosingAndSignalledOtherwise) {
    impl.pluginServiceEvent = p::CreateEventW(nullptr, p::FALSE, p::FALSE, nullptr);
    // The gate is still closed, as in any fresh engine: bit 1 is recorded in the mask, but the
    // event stays unsignalled and the wait times out.
    Engine::Impl::notifyPluginRequest(&impl, 1);
    EXPECT_EQ(impl.pendingPluginRequestMask.load(), 1u) << "the bits are kept even while closing";
    EXPECT_EQ(p::WaitForSingleObject(impl.pluginServiceEvent, 0), p::WAIT_TIMEOUT);
    impl.notifierInFlight.store(0);
    Engine::Impl::notifyPluginRequest(&impl, 2);
    // Requests accumulate by OR: the 1 kept from the closed phase and the new 2 give 3. Work
    // requested before the gate opened is therefore not lost.
    EXPECT_EQ(impl.pendingPluginRequestMask.load(), 3u);
    EXPECT_EQ(p::WaitForSingleObject(impl.pluginServiceEvent, 0), p::WAIT_OBJECT_0);
    // Whatever the call adds to the in-flight count it has to take off again; a remainder would
    // look like a callback that never returned.
    EXPECT_EQ(impl.notifierInFlight.load(), 0);
    Engine::Impl::notifyPluginRequest(nullptr, 4);
    p::CloseHandle(impl.pluginServiceEvent);
    impl.pluginServiceEvent = nullptr;
}

// The nested call takes the lock a second time and try_lock a third, all on one thread. With a
// mutex that is not recursive the nested call could not get through.
TEST_F(EngineTest, RunUnderEngineLockHoldsTheRecursiveLock) {
    bool ran = false;
    engine->runUnderEngineLock([&] {
        // A thread that holds the lock may take it again.
        engine->runUnderEngineLock([&] { ran = impl.engineMutex.try_lock(); });
        // Balances the successful try_lock. The outer call still holds its own level here, and an
        // unmatched level would keep the mutex owned after the test.
        if (ran) impl.engineMutex.unlock();
    });
    EXPECT_TRUE(ran);
    // An empty callable is accepted: the call returns without trying to invoke it.
    engine->runUnderEngineLock({});
}

// Support routines.

TEST(EngineSupport, InstrumentParameterLookupSkipsEmptySlots) {
    CountingInstrument instrument;
    PluginParam first{"cutoff", "Cutoff", 0.0f, 1.0f, 0.5f};
    PluginParam twin{"cutoff", "Cutoff 2", 0.0f, 1.0f, 0.5f};
    PluginParam other{"res", "Resonance", 0.0f, 1.0f, 0.5f};
    // Index 0 is an empty slot, and indices 1 and 2 share an id. The lookup has to step over the
    // null before comparing ids, and then stop at index 1.
    instrument.params = {nullptr, &first, &twin, &other};
    EXPECT_EQ(findInstrumentParam(&instrument, "cutoff"), &first) << "the first match in index order";
    EXPECT_EQ(findInstrumentParam(&instrument, "res"), &other);
    EXPECT_EQ(findInstrumentParam(&instrument, "Res"), nullptr) << "ids compare byte for byte";
    EXPECT_EQ(findInstrumentParam(&instrument, "missing"), nullptr);
    EXPECT_EQ(findInstrumentParam(&instrument, nullptr), nullptr);
    EXPECT_EQ(findInstrumentParam(nullptr, "cutoff"), nullptr);
    instruments::BuiltinSynth synth;
    EXPECT_NE(findInstrumentParam(&synth, synth.parameter(0)->id), nullptr);
}

TEST_F(EngineTest, DuckHookStoresTheRoutersRequestForItsCable) {
    namespace as = kova::platform::audio_service;
    namespace sa = kova::sim::audio;
    InstallRouteDuckHook(&impl);  // no router yet: nothing happens
    const std::u16string speakers = u"{0.0.0.00000000}.{duck-speakers}";
    ASSERT_TRUE(as::addDevice(sa::physicalOutput(speakers, u"Speakers")));
    // Speakers become the default for each of the three roles before the virtual endpoints are
    // installed and the application starts to play, so the application has an ordinary output to
    // be routed away from.
    for (const platform::ERole role : {platform::eConsole, platform::eMultimedia, platform::eCommunications})
        ASSERT_TRUE(as::setDefaultEndpoint(platform::eRender, role, speakers));
    ASSERT_TRUE(sa::installVirtualEndpoints());
    catalogue_test::SimApp player(world, catalogue_test::installSimApp(world, "C:\\Apps\\Player\\player.exe"));
    ASSERT_TRUE(player.openAndPlay());

    impl.sessionRouter = std::make_unique<SessionRouter>();
    // Installed again now that a router exists, and before start, so the worker has the hook from
    // its first pass.
    InstallRouteDuckHook(&impl);
    ASSERT_TRUE(impl.sessionRouter->start());
    // Slow policy calls hold the pass, and with it the duck, long enough to be seen.
    platform::policy_config_host::setCallDelayMs(400);
    ASSERT_TRUE(impl.sessionRouter->setRoutes(3, {"c:/apps/player/player.exe"}));
    // The request is first seen as 1 and later as 0, which needs both hook calls of the pass. The
    // loop in between checks that the hook was given cable 3 and did not mark a neighbour.
    EXPECT_TRUE(audio_test::waitUntil([&] { return impl.cableDuckRequested[3].load() == 1u; }));
    for (unsigned c = 0; c < kCables; ++c) {
        if (c != 3) {
            EXPECT_EQ(impl.cableDuckRequested[c].load(), 0u) << c;
        }
    }
    EXPECT_TRUE(audio_test::waitUntil([&] { return impl.cableDuckRequested[3].load() == 0u; }));
    platform::policy_config_host::setCallDelayMs(0);
    // The hook writes into `impl`, so the worker is stopped before the fixture destroys the
    // engine.
    impl.sessionRouter->stop();
}

// A router worker that fails takes routing down, not the audio.
TEST_F(EngineTest, AFailingRouterWorkerDisablesRoutingWhileAudioRuns) {
    impl.sessionRouter = std::make_unique<SessionRouter>();
    // Throws on the router's own thread once the routes below make it duck. An exception that
    // escaped a thread function would end the process, so the worker has to catch it and withdraw
    // its support flag.
    impl.sessionRouter->setRouteDuckHook([](std::uint32_t, bool) { throw std::runtime_error("duck failed"); });
    ASSERT_TRUE(impl.sessionRouter->start());
    ASSERT_TRUE(impl.sessionRouter->isSupported());
    audio.start();
    // No graph is published in this test, so progress is measured in idle periods.
    ASSERT_TRUE(audio.waitForPeriods(5, false));
    ASSERT_TRUE(impl.sessionRouter->setRoutes(2, {"c:/apps/player/player.exe"}));
    EXPECT_TRUE(audio_test::waitUntil([&] { return !impl.sessionRouter->isSupported(); }));
    EXPECT_FALSE(impl.sessionRouter->routesReady());
    EXPECT_TRUE(audio.waitForPeriods(5, false)) << "the audio thread runs on";
    impl.sessionRouter->stop();
}

TEST_F(EngineTest, OutputBufferMillisecondsRoundUp) {
    struct Case {
        std::uint32_t frames;
        std::uint32_t rate;
        std::uint32_t ms;
    };
    // 441 frames at 44100 Hz are exactly 10 ms; 442 frames are 10.02 ms and become 11. A rate of
    // 0, as before an output is open, must give 0 instead of a division by zero.
    const Case cases[] = {{441, 44100, 10}, {442, 44100, 11}, {480, 48000, 10}, {0, 48000, 0}, {480, 0, 0}};
    for (const Case& c : cases) {
        devices.bufferFrames = c.frames;
        devices.sampleRate = c.rate;
        EXPECT_EQ(Engine::Impl::outputBufferMs(&impl), c.ms) << c.frames << " frames at " << c.rate;
    }
    EXPECT_EQ(Engine::Impl::outputBufferMs(nullptr), 0u);
}

TEST_F(EngineTest, StatusCopiesAreTakenUnderTheirLocks) {
    impl.selectedOutputDeviceId = u"{device}";
    impl.selectedOutputDeviceName = u"Speakers";
    // The publish call copies the selected id and name into the published pair, which is what the
    // checks below read.
    Engine::Impl::publishOutputSelection(&impl);
    EXPECT_EQ(impl.publishedOutputDeviceId, u"{device}");
    EXPECT_EQ(impl.publishedOutputDeviceName, u"Speakers");
    // The record is spread over separate fields: the kind text, 12.5 into the milliseconds, 40
    // into the headroom percentage and 3 into the stall time.
    Engine::Impl::setHealthDetail(&impl, "output buffer raised", HealthDetailRecord{"late-wake", 12.5, 40, 3});
    EXPECT_EQ(impl.healthDetail, "output buffer raised");
    EXPECT_STREQ(impl.healthDetailKind, "late-wake");
    EXPECT_EQ(impl.healthDetailMs, 12.5);
    EXPECT_EQ(impl.headroomPct, 40u);
    EXPECT_EQ(impl.stallMs, 3u);
}

TEST(EngineSupport, GuardedWorkReportsHowItEnded) {
    EXPECT_TRUE(runGuarded([] {}).completed);
    // A hardware fault and a C++ exception are reported through different flags, and the fault
    // also carries its code. In both cases control comes back to the caller.
    const GuardedOutcome fault = runGuarded([] { writeThroughNull(); });
    EXPECT_TRUE(fault.faulted);
    EXPECT_EQ(fault.exceptionCode, 0xC0000005u);
    EXPECT_TRUE(runGuarded([] { throw std::runtime_error("x"); }).threw);
}

TEST(EngineRealtimeCounts, SeeAllocationsAndLocks) {
    std::mutex mutex;
    armRealtimeCounts();
    // The volatile pointer forces the address to be stored, since a compiler may otherwise remove
    // a new and delete pair altogether and leave nothing to count.
    int* volatile owned = new int(1);
    mutex.lock();
    mutex.unlock();
    const RealtimeCounts seen = disarmRealtimeCounts();
    delete owned;
    // Lower bounds rather than exact counts, because library code inside the armed window may
    // allocate or lock as well. Lock counting depends on the build and is checked just where it is
    // available.
    EXPECT_GE(seen.allocations, 1u);
    if (realtimeCountsSeeLocks()) {
        EXPECT_GE(seen.locks, 1u);
    }
}

TEST(EngineSupport, OtherFaultCodesNeedNoContainment) {
    // The threadsafe style runs the test binary afresh for each child instead of continuing from a
    // plain fork, which matters because the statement starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh thread has no reserved handler stack, so a stack overflow there cannot be
    // re-armed and its containment ends the process; any other code must simply return.
    auto handleOnBareThread = [](std::uint32_t code) {
        std::thread bare([code] {
            // A nonzero result means the guard page could be re-armed, so the thread was not bare
            // after all. Exit code 3 then fails the row instead of letting it pass for the wrong
            // reason.
            if (code == p::EXCEPTION_STACK_OVERFLOW && p::_resetstkoflw() != 0) {
                std::_Exit(3);  // the thread could take another overflow
            }
            handleStructuredFault(code);
        });
        bare.join();
        // Reached only if the handler returned and the thread was joined, so exit code 0 is the
        // proof that the fault code needed no containment.
        std::_Exit(0);
    };
    struct FaultCodeRow {
        const char* name;
        std::uint32_t code;
        int exitCode;
    } rows[] = {
        {"access violation", 0xC0000005u, 0},
        {"integer divide by zero", 0xC0000094u, 0},
        {"illegal instruction", 0xC000001Du, 0},
        {"in-page error", 0xC0000006u, 0},
#if !defined(KOVA_SANITIZED)
        // A sanitizer gives every thread a signal stack of its own, so no thread is bare there.
        {"stack overflow", p::EXCEPTION_STACK_OVERFLOW, 0x09},  // fail-fast
#endif
    };
    for (const FaultCodeRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The statement runs in a child process, so a row that ends its process leaves the parent
        // free to go on with the next one.
        EXPECT_EXIT(handleOnBareThread(row.code), ::testing::ExitedWithCode(row.exitCode), "");
    }
}

}  // namespace
}  // namespace kova::test
