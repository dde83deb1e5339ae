// Graph mutations: their three outcomes, their log lines, contained faults, and many
// control threads changing the graph while the audio thread runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/core/tests/engine_test_support.h"

namespace kova::test {
namespace {

using Outcome = Engine::GraphMutationOutcome;

// The tests count exact copies of these two lines in the captured stderr, so a change in the
// engine's wording or final newline shows up as a count of 0.
const char* const kCancelledLine = "[engine] graph mutation cancelled: audio lifecycle park failed\n";
const char* const kIdleLine =
    "[engine] graph mutation committed but no ready graph was published — graph left idle (silent); "
    "authoritative reconciliation/recovery required\n";

// The tests read the engine's internals directly. The key one is graphStateWord, which packs two
// things: the low two bits hold the last outcome, the bits above them a publish sequence. A word
// of 9 is sequence 2 with outcome 1, since 2 * 4 + 1 = 9. The two small readers below take it
// apart.
class GraphMutationTest : public EngineFixture {
protected:
    // A running engine with two MIDI channels, its first graph published.
    void startRunning() {
        // Both channels exist before the build, so the first published graph already contains
        // them.
        makeMidiChannel(impl, 0);
        makeMidiChannel(impl, 1);
        {
            // The build runs under the engine mutex. The inner scope gives the lock back before
            // the audio thread starts.
            std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
            ASSERT_TRUE(impl.buildAndPublishGraph());
        }
        audio.start();
        // Waiting for two periods with a graph proves that the audio thread is really running, so
        // a later mutation has a live thread to park.
        ASSERT_TRUE(audio.waitForPeriods(2, true));
    }
    std::uint64_t publishes() const { return impl.graphStateWord.load() >> 2; }
    // The tests see 1 here after a committed build and 2 after a failed one. A word that is still
    // 0 means nothing has been published.
    std::uint64_t lastOutcome() const { return impl.graphStateWord.load() & 3u; }
};

// With no audio thread there is nothing to park: the mutation runs inside the call and no graph is
// built. The outcome is still Committed, so that value alone does not prove that a graph is ready.
TEST_F(GraphMutationTest, StoppedEngineRunsTheMutationAtOnce) {
    bool ran = false;
    EXPECT_EQ(engine->applyGraphMutation([&] { ran = true; }), Outcome::Committed);
    EXPECT_TRUE(ran);
    EXPECT_EQ(impl.graphStateWord.load(), 0u) << "no build: the next start builds";
    EXPECT_FALSE(impl.graphReady.load());
    EXPECT_NE(impl.sessionDirtyTick.load(), 0u);
    // Cleared so that a nonzero tick after the republish could only come from the republish
    // itself.
    impl.sessionDirtyTick.store(0);
    EXPECT_EQ(engine->republishGraph(), Outcome::Committed);
    EXPECT_EQ(impl.sessionDirtyTick.load(), 0u) << "an empty mutation changes nothing to save";
}

// This is the ordinary path on a running engine: park the audio thread, run the mutation, rebuild,
// publish once, mark the session and release the thread.
TEST_F(GraphMutationTest, CommitRebuildsAndPublishes) {
    startRunning();
    const std::uint64_t before = publishes();
    EXPECT_EQ(engine->applyGraphMutation([&] { makeMidiChannel(impl, 2); }), Outcome::Committed);
    EXPECT_TRUE(impl.graphReady.load());
    // The block ids used in these tests are 300 plus the cable, so 302 belongs to the channel made
    // inside the mutation. Finding it shows that the rebuild happened after the mutation.
    EXPECT_NE(impl.graph->outputBlock(302), nullptr);
    EXPECT_EQ(publishes(), before + 1);
    EXPECT_EQ(lastOutcome(), 1u);
    EXPECT_NE(impl.sessionDirtyTick.load(), 0u);
    EXPECT_FALSE(impl.parkRequested.load());
    EXPECT_TRUE(audio.waitForPeriods(2, true)) << "released: the new graph runs";
}

// A failed build does not roll the mutation back. The effect stays in the chain, so once its cause
// is gone an empty mutation is enough to bring the graph back.
TEST_F(GraphMutationTest, RepublishAfterAFailedBuildPublishesAgain) {
    OutputCapture capture;
    startRunning();
    GainEffect* effect = nullptr;
    EXPECT_EQ(engine->applyGraphMutation([&] {
        auto owned = std::make_unique<GainEffect>();
        owned->faultInPrepare = true;
        // The raw pointer is taken before the move. It stays usable because the chain keeps the
        // effect alive after the failed build.
        effect = owned.get();
        chainOf(impl, 0).appendPlugin(std::move(owned), "");
    }),
              Outcome::CommittedGraphFailed);
    EXPECT_FALSE(impl.graphReady.load());
    EXPECT_EQ(lastOutcome(), 2u);
    const std::uint64_t before = impl.graphStateWord.load();
    effect->faultInPrepare = false;
    EXPECT_EQ(engine->republishGraph(), Outcome::Committed);
    EXPECT_TRUE(impl.graphReady.load());
    // Masking drops the old outcome, adding 4 advances the sequence by one, and the last bit sets
    // the new outcome. With a word of 10 (sequence 2, outcome 2) this gives 8 + 4 = 12, then 13:
    // sequence 3, outcome 1.
    EXPECT_EQ(impl.graphStateWord.load(), ((before & ~3ull) + 4u) | 1u);
    EXPECT_FALSE(impl.graphBuildFailed.load());
    // The single line comes from the failed build; the successful republish must not add another.
    EXPECT_EQ(OutputCapture::count(capture.err(), kIdleLine), 1u);
}

// The access violation happens inside the mutation, before any build. The engine must contain it,
// count one failure, publish the outcome 2 and still release the audio thread, which then runs
// without a graph.
TEST_F(GraphMutationTest, MutationThatDereferencesNullEndsSilentButRunning) {
    OutputCapture capture;
    startRunning();
    const std::uint64_t before = impl.graphStateWord.load();
    const std::uint32_t failures = impl.graphBuildFailureCount.load();
    // The start may have left a mark, so the tick is cleared to tie the later one to the faulting
    // mutation.
    impl.sessionDirtyTick.store(0);
    EXPECT_EQ(engine->applyGraphMutation([] { writeThroughNull(); }), Outcome::CommittedGraphFailed);
    EXPECT_EQ(impl.graphBuildFailureCount.load(), failures + 1);
    // A failure advances the sequence just as a success does; only the low bits differ, 2 in place
    // of 1.
    EXPECT_EQ(impl.graphStateWord.load(), ((before & ~3ull) + 4u) | 2u);
    EXPECT_TRUE(impl.graphBuildFailed.load());
    EXPECT_FALSE(impl.graphReady.load());
    EXPECT_FALSE(impl.parkRequested.load()) << "the audio thread is released";
    EXPECT_TRUE(impl.running.load());
    // The false argument asks for periods without a graph, where the other waits ask for periods
    // that run one.
    EXPECT_TRUE(audio.waitForPeriods(3, false)) << "it runs idle periods";
    EXPECT_NE(impl.sessionDirtyTick.load(), 0u) << "the change may be in: the session is marked";
    EXPECT_EQ(OutputCapture::count(capture.err(), kIdleLine), 1u);
    EXPECT_NE(capture.out().find("[Engine] Graph mutation faulted (0xC0000005)\n"), std::string::npos);
    EXPECT_EQ(engine->republishGraph(), Outcome::Committed) << "a later rebuild brings audio back";
    EXPECT_TRUE(audio.waitForPeriods(2, true));
}

// A C++ exception takes the same way out as a hardware fault: it does not reach the caller, the
// outcome is CommittedGraphFailed and the park is undone. Only the log line tells the two apart.
TEST_F(GraphMutationTest, ThrowingMutationIsContainedLikeAFault) {
    OutputCapture capture;
    startRunning();
    const std::uint64_t before = impl.graphStateWord.load();
    EXPECT_EQ(engine->applyGraphMutation([] { throw std::runtime_error("half done"); }),
              Outcome::CommittedGraphFailed);
    EXPECT_EQ(impl.graphStateWord.load(), ((before & ~3ull) + 4u) | 2u);
    EXPECT_FALSE(impl.parkRequested.load());
    EXPECT_NE(capture.out().find("[Engine] Graph mutation threw\n"), std::string::npos);
}

// Here the mutation itself succeeds and the build after it faults. Both belong to one call, so the
// failure must be counted once and the sequence moved once, not once for each stage.
TEST_F(GraphMutationTest, FaultWhileRebuildingAdvancesTheWordOnce) {
    OutputCapture capture;
    startRunning();
    const std::uint64_t before = impl.graphStateWord.load();
    const std::uint32_t failures = impl.graphBuildFailureCount.load();
    EXPECT_EQ(engine->applyGraphMutation([&] {
        auto effect = std::make_unique<GainEffect>();
        effect->faultInPrepare = true;  // faults in the build, after the mutation finished
        chainOf(impl, 1).appendPlugin(std::move(effect), "");
    }),
              Outcome::CommittedGraphFailed);
    EXPECT_EQ(impl.graphStateWord.load(), ((before & ~3ull) + 4u) | 2u);
    EXPECT_EQ(impl.graphBuildFailureCount.load(), failures + 1);
    EXPECT_NE(capture.out().find("[Engine] Graph build faulted (0xC0000005); no graph published\n"),
              std::string::npos);
}

// Without a render thread nobody can acknowledge the park, and changing the graph anyway could
// race with audio. So the callable must not run, and the state word, the session mark and the
// ready graph all stay as they were.
TEST_F(GraphMutationTest, RefusedParkCancelsTheMutation) {
    OutputCapture capture;
    startRunning();
    audio.exitNow();  // the render thread is gone, the engine still counts as running
    bool ran = false;
    impl.sessionDirtyTick.store(0);
    const std::uint64_t word = impl.graphStateWord.load();
    // NotCommitted is the one outcome that tells the caller its callable had no effect.
    EXPECT_EQ(engine->applyGraphMutation([&] { ran = true; }), Outcome::NotCommitted);
    EXPECT_FALSE(ran);
    EXPECT_EQ(impl.sessionDirtyTick.load(), 0u);
    EXPECT_EQ(impl.graphStateWord.load(), word);
    EXPECT_TRUE(impl.graphReady.load()) << "nothing changed";
    EXPECT_EQ(OutputCapture::count(capture.err(), kCancelledLine), 1u);
    EXPECT_NE(capture.out().find("audio thread exited without a lifecycle acknowledgement"), std::string::npos);
}

// The callable re-enters engine operations that take engineMutex. That mutex is recursive, so the
// thread that holds it may lock it again; with a plain mutex such a nested call could not be
// relied on to return.
TEST_F(GraphMutationTest, MutationMayCallEngineOperationsThatTakeTheLock) {
    startRunning();
    EXPECT_EQ(engine->applyGraphMutation([&] {
        engine->runUnderEngineLock([&] { makeMidiChannel(impl, 3); });
        EXPECT_TRUE(engine->cableHasSource(3));
        EXPECT_TRUE(engine->getCableMeters(3).isMidi);
        engine->setSend(3, "bus-0", 0.0f, false, false);
    }),
              Outcome::Committed);
    EXPECT_NE(impl.graph->outputBlock(303), nullptr);
}

TEST_F(GraphMutationTest, MonitorMixerIsClearedWhileTheGraphChanges) {
    startRunning();
    // The marker is neither null nor a real node, so the null check below fails if the mutation
    // never ran. It is compared, not dereferenced.
    MixerNode* seen = reinterpret_cast<MixerNode*>(1);
    // The mixer pointer is withdrawn before the callable runs and set again by the rebuild, so
    // nobody can pick up a node of the graph being changed.
    EXPECT_EQ(engine->applyGraphMutation([&] { seen = impl.monitorMixer.load(); }), Outcome::Committed);
    EXPECT_EQ(seen, nullptr);
    EXPECT_NE(impl.monitorMixer.load(), nullptr);
}

// Many control threads change the graph, the mix and read the meters while the audio
// thread runs: no half-built graph is ever run, nothing deadlocks, every mutation ends in
// one of its outcomes, and the audio thread neither allocates nor locks.
TEST_F(GraphMutationTest, ConcurrentMutationsWithARunningAudioThread) {
    OutputCapture capture;
    for (std::uint32_t c = 0; c < 4; ++c) makeMidiChannel(impl, c);
    // Cable 5 runs at 44100 and its neighbours at 48000, so the graph holds sources of differing
    // rates.
    for (std::uint32_t c = 4; c < 7; ++c) makeAppCable(impl, c, c == 5 ? 44100 : 48000);
    for (std::uint32_t c = 0; c < 7; ++c) chainOf(impl, c).appendPlugin(std::make_unique<GainEffect>(0.5f), "");
    {
        std::lock_guard<std::recursive_mutex> lock(impl.engineMutex);
        ASSERT_TRUE(impl.buildAndPublishGraph());
    }
    // Taken after the first publish, so the sequence difference at the end counts only what came
    // later.
    const std::uint64_t firstWord = impl.graphStateWord.load();
    audio.start();
    ASSERT_TRUE(audio.waitForPeriods(2, true));

    constexpr int kThreads = 6;
    constexpr int kRounds = 30;
    std::atomic<int> committed{0};
    std::atomic<int> failed{0};
    std::atomic<int> expectedFailures{0};
    std::atomic<int> unexpected{0};
    std::atomic<bool> metersRun{true};

    auto control = [&](int t) {
        for (int i = 0; i < kRounds; ++i) {
            // Chain work stays on cables 0 to 6, apart from the cables that change role.
            const std::uint32_t cable = static_cast<std::uint32_t>((t + i) % 7);
            // Since i * 3 modulo 9 cycles through 0, 3 and 6, each thread repeats three
            // operations: thread 0 gets 0, 3 and 6, thread 1 gets 7, 1 and 4, thread 2 gets 5, 8
            // and 2. Threads 3 to 5 repeat those sets, so all nine run, ten times in each of two
            // threads.
            const int op = (t * 7 + i * 3) % 9;
            Outcome outcome = Outcome::NotCommitted;
            bool mustFail = false;
            switch (op) {
                case 0:
                case 1:
                    outcome = engine->applyGraphMutation([&] {
                        PluginChain& chain = chainOf(impl, cable);
                        // Dropping the oldest slot at four keeps the chain from growing with the
                        // rounds, so an append is not refused for lack of room.
                        if (chain.slots.size() >= 4) chain.eraseSlot(0);
                        chain.appendPlugin(std::make_unique<GainEffect>(1.0f, i), "");
                    });
                    break;
                case 2:
                    outcome = engine->applyGraphMutation([&] {
                        PluginChain& chain = chainOf(impl, cable);
                        if (!chain.slots.empty()) chain.slots.back()->enabled = !chain.slots.back()->enabled;
                    });
                    break;
                case 3: {
                    // Cables 7..9 change role between MIDI channel and application cable.
                    const std::uint32_t role = 7 + static_cast<std::uint32_t>(i % 3);
                    outcome = engine->applyGraphMutation([&] {
                        // The kind is read inside the mutation, so the decision and the switch
                        // form one step that no other mutation can split.
                        if (impl.cableKind[role].load() == CableKind::MidiChannel) {
                            impl.instrumentNode[role].reset();
                            makeAppCable(impl, role, 48000);
                        } else {
                            impl.cableMapped[role].store(false);
                            makeMidiChannel(impl, role);
                        }
                        // Every change of role moves the generation, which lets a holder of an
                        // older value notice that the cable is now something else.
                        impl.cableGeneration[role].fetch_add(1);
                    });
                    break;
                }
                case 4: outcome = engine->republishGraph(); break;
                case 5:
                    mustFail = true;
                    outcome = engine->applyGraphMutation([] { writeThroughNull(); });
                    break;
                case 6:
                    mustFail = true;
                    outcome = engine->applyGraphMutation([] { throw std::runtime_error("refused"); });
                    break;
                case 7:
                    // The gain runs from -12 at i = 0 to 11 at i = 23 and then starts again.
                    engine->setSend(cable, "bus-" + std::to_string(i % 10), static_cast<float>(i % 24 - 12), false,
                                    false);
                    engine->setMonitorBus("bus-" + std::to_string(t));
                    // Mix changes and lock-only reads give no mutation outcome, so they skip the
                    // tally below and must not advance the sequence.
                    continue;
                default:
                    engine->runUnderEngineLock([&] { (void)impl.cableHasSourceLocked(cable); });
                    continue;
            }
            // The expected failures are the null writes and the throws. Any other failure, a
            // success of one of those, or a refused park counts as unexpected.
            if (outcome == Outcome::Committed) {
                committed.fetch_add(1);
                if (mustFail) unexpected.fetch_add(1);
            } else if (outcome == Outcome::CommittedGraphFailed) {
                failed.fetch_add(1);
                if (mustFail) {
                    expectedFailures.fetch_add(1);
                } else {
                    unexpected.fetch_add(1);
                }
            } else {
                unexpected.fetch_add(1);  // the audio thread runs: every park must hold
            }
        }
    };

    std::thread meters([&] {
        while (metersRun.load()) {
            for (unsigned c = 0; c < kCables; ++c) (void)engine->getCableMeters(c);
            std::this_thread::yield();
        }
    });
    std::vector<std::future<void>> threads;
    // The async policy matters: a deferred task would never report ready, and the wait below would
    // take it for a deadlock.
    for (int t = 0; t < kThreads; ++t) threads.push_back(std::async(std::launch::async, control, t));
    for (auto& thread : threads) {
        if (thread.wait_for(std::chrono::seconds(180)) != std::future_status::ready) {
            ADD_FAILURE() << "control threads deadlocked";
            // Aborting is deliberate. The destructor of a future from std::async waits for its
            // thread, so leaving the test normally would hang on the stuck threads.
            std::abort();
        }
        // Rethrows an exception that escaped a control thread, so it fails the test instead of
        // being lost.
        thread.get();
    }
    metersRun.store(false);
    meters.join();

    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(committed.load(), 0);
    EXPECT_EQ(failed.load(), expectedFailures.load());
    EXPECT_EQ(impl.graphBuildFailureCount.load(), static_cast<std::uint32_t>(failed.load()));
    // Both words are shifted before subtracting, so the outcome bits cannot disturb the count.
    EXPECT_EQ((impl.graphStateWord.load() >> 2) - (firstWord >> 2),
              static_cast<std::uint64_t>(committed.load() + failed.load()))
        << "every parked commit advances the publish sequence once";
    EXPECT_FALSE(impl.parkRequested.load());

    // The last mutation to finish may have been a failing one, which leaves the graph idle. This
    // rebuild ensures that the wait for periods with a graph can succeed.
    EXPECT_EQ(engine->republishGraph(), Outcome::Committed);
    ASSERT_TRUE(audio.waitForPeriods(5, true));
    // The audio thread is stopped before its totals are read, so they no longer change.
    audio.stop();
    EXPECT_EQ(audio.violations(), 0u) << "a half-built graph was run";
    EXPECT_GT(audio.periods(), 0u);
    // A lower bound, because the republish just above parks the thread once more without being in
    // the tally.
    EXPECT_GE(audio.parksAcknowledged(), static_cast<std::uint64_t>(committed.load() + failed.load()));
    EXPECT_EQ(audio.counts().allocations, 0u) << "the audio thread allocated";
    // Locks can be counted only in some builds; elsewhere a zero would prove nothing.
    if (realtimeCountsSeeLocks()) {
        EXPECT_EQ(audio.counts().locks, 0u) << "the audio thread took a lock";
    }
}

}  // namespace
}  // namespace kova::test
