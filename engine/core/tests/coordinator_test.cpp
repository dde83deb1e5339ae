// The coordinator: build retries with back-off, the plug-in service pass, exception
// containment and the monitor recovery with strict preferred binding. Its clock runs 20
// times faster than real time, so back-offs of seconds pass in a fraction of one.
#include <gtest/gtest.h>

#include <filesystem>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "engine/core/workers/coordinator.h"
#include "engine/process/engine_clock.h"
#include "engine/core/engine_threads.h"
#include "engine/core/tests/output_test_support.h"
#include "engine/process/manifest/preferred_output.h"

namespace kova::test {
namespace {

// Prepares only after `failures` refusals and notes the (engine clock) tick of each prepare.
class FlakyPrepareEffect : public GainEffect {
public:
    explicit FlakyPrepareEffect(int failures) : failuresLeft(failures) {}
    // Counts down on each prepare, refused or not, and keeps falling below zero, so once one
    // prepare has passed the later ones pass as well.
    std::atomic<int> failuresLeft;
    // Prepares come first from the test's own build and later from the coordinator's retries,
    // while the test body reads the list, so both sides take this lock.
    std::mutex ticksMutex;
    std::vector<std::uint64_t> prepareTicks;

protected:
    bool preparePlugin(std::uint32_t, std::uint32_t, std::uint32_t) override {
        std::lock_guard lock(ticksMutex);
        // Noted before the verdict, so refused prepares are in the list too and the gaps between
        // entries are the back-offs.
        prepareTicks.push_back(engineClock().tickMs());
        // fetch_sub returns the value before the decrement: starting from 3, the calls see 3, 2
        // and 1 and refuse, then the fourth sees 0 and succeeds.
        return failuresLeft.fetch_sub(1) <= 0;
    }
};

// Raises request bits and counts the services; may throw from the service.
class RequestingEffect : public GainEffect {
public:
    std::uint32_t pendingRequests() const override { return pending.load(); }
    // The counters rise before the throw, so a service that throws is counted as well. The pending
    // bits are cleared only on the way out of a successful call, so after an exception
    // pendingRequests() still reports the request.
    std::uint32_t serviceNonRealtimeRequests(bool audioParked) override {
        services.fetch_add(1);
        if (audioParked) parkedServices.fetch_add(1);
        // This decrements even when no throw is due and so drifts below zero; a test sets the
        // number of throws with store(), not by adding to it.
        if (throwsLeft.fetch_sub(1) > 0) throw std::runtime_error("service failed");
        pending.store(0);
        return result;
    }
    // The bits are stored before the notifier runs, so whoever it wakes already finds them in
    // pendingRequests(). The store replaces the earlier bits: a second request made before the
    // service drops the first one's.
    void request(std::uint32_t bits) {
        pending.store(bits);
        if (notifier != nullptr) notifier(notifierContext, bits);
    }
    std::atomic<std::uint32_t> pending{0};
    std::atomic<int> services{0};
    std::atomic<int> parkedServices{0};
    std::atomic<int> throwsLeft{0};
    // Not atomic, so a test sets it before request() and leaves it alone while the coordinator may
    // be servicing the effect.
    std::uint32_t result = 0;
};

// The tracker is driven by hand with made-up words and ticks, without a thread or clock. The "now"
// of 99999 must not show up in any due time as long as a failure tick is given.
TEST(GraphRebuildTrackerTest, BackoffLadderAndItsLines) {
    GraphRebuildTracker tracker;
    std::uint64_t word = 0;
    auto publish = [&](std::uint64_t outcome) {
        // The low two bits hold the outcome (here 2 for a failed build, 1 for a good one) and the
        // rest is a count. From 0, a failure gives 4|2 = 6 and the next one 8|2 = 10, so two
        // failures in a row still differ as words, which lets the tracker tell a new failure from
        // one it has seen.
        word = ((word & ~std::uint64_t{3}) + 4u) | outcome;
        return word;
    };
    OutputCapture log;
    // Doubles from 500 until 8000 would become 16000 and is held at 10000. Eleven entries carry
    // the failure count past 10, where the second log line is due.
    const std::uint32_t expected[] = {500, 1000, 2000, 4000, 8000, 10000, 10000, 10000, 10000, 10000, 10000};
    std::uint64_t failureTick = 1000;
    for (std::uint32_t backoff : expected) {
        // Moving the tick makes each due time distinct, so a stale one would be caught: the first
        // is 1007 + 500 = 1507.
        failureTick += 7;
        tracker.observe(publish(2), failureTick, 99999);
        EXPECT_TRUE(tracker.pending);
        EXPECT_EQ(tracker.backoff, backoff);
        EXPECT_EQ(tracker.due, failureTick + backoff);
        tracker.observe(word, failureTick, 99999);  // the same publish again changes nothing
        EXPECT_EQ(tracker.backoff, backoff);
    }
    tracker.observe(publish(1), 0, 99999);
    EXPECT_FALSE(tracker.pending);
    EXPECT_EQ(tracker.due, 0u);
    EXPECT_EQ(tracker.failures, 0u);
    const std::string& out = log.out();
    // Eleven failures give two lines, at the first and the tenth, so a long outage does not flood
    // the log.
    EXPECT_EQ(OutputCapture::count(out, "[Coord] Graph remains unavailable after "), 2u);
    EXPECT_NE(out.find("[Coord] Graph remains unavailable after 1 failed build(s) — retrying in 500 ms\n"), std::string::npos);
    EXPECT_NE(out.find("[Coord] Graph remains unavailable after 10 failed build(s) — retrying in 10000 ms\n"),
              std::string::npos);
    EXPECT_NE(out.find("[Coord] Graph rebuilt after 11 failed attempt(s)\n"), std::string::npos);

    // Without a recorded failure tick the back-off counts from now.
    GraphRebuildTracker fresh;
    // The word 6 is one publish with outcome 2, and the tick of 0 stands for "not recorded": due
    // is 5000 + 500.
    fresh.observe(6, 0, 5000);
    EXPECT_EQ(fresh.due, 5500u);
}

TEST(CoordinatorDelaysTest, Ladders) {
    std::uint32_t delay = 0;
    std::vector<std::uint32_t> exceptions;
    // Each delay is fed back in as the previous one, with 0 giving the first step. After 3200 the
    // doubled 6400 is held at 5000.
    for (int i = 0; i < 9; ++i) exceptions.push_back(delay = nextExceptionDelayMs(delay));
    EXPECT_EQ(exceptions, (std::vector<std::uint32_t>{100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}));
    delay = 0;
    std::vector<std::uint32_t> recoveries;
    for (int i = 0; i < 7; ++i) recoveries.push_back(delay = nextRecoveryDelayMs(delay));
    EXPECT_EQ(recoveries, (std::vector<std::uint32_t>{500, 1000, 2000, 4000, 8000, 10000, 10000}));
}

class CoordinatorTest : public OutputFixture {
protected:
    // The scaled clock is installed before SetUp() and removed only after TearDown() has ended the
    // coordinator, so the thread does not see the clock change or outlive the member it reads.
    CoordinatorTest() { setEngineClockForTesting(&clock); }
    ~CoordinatorTest() override { setEngineClockForTesting(nullptr); }

    void createEvents() {
        // Auto-reset: one wait consumes the signal.
        impl.pluginServiceEvent = p::CreateEventW(nullptr, p::FALSE, p::FALSE, nullptr);
        // Manual-reset: once set it stays set, so a coordinator that is busy when the stop comes
        // still finds it at its next wait.
        impl.coordinatorStopEvent = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
        impl.notifierInFlight.store(0);
    }
    void startCoordinator() {
        p::DWORD error = 0;
        thread = startEngineThread("coordinator", [this] { coordinatorThreadEntry(&impl); }, &error);
        // A failed ASSERT here leaves only this helper, not the calling test; the thread is then
        // null and TearDown() skips it.
        ASSERT_NE(thread, nullptr) << error;
    }
    void TearDown() override {
        // The thread has to end before the events are closed, since closing a handle that another
        // thread waits on is undefined. A test that ends the thread itself sets it to null, so it
        // is not closed twice.
        if (thread != nullptr) {
            p::SetEvent(impl.coordinatorStopEvent);
            closeEngineThread(thread);
        }
        OutputFixture::TearDown();
        for (p::HANDLE* h : {&impl.pluginServiceEvent, &impl.coordinatorStopEvent}) {
            if (*h != nullptr) p::CloseHandle(*h);
            *h = nullptr;
        }
    }
    // `ms` counts polls with a real 1 ms sleep between them, not engine time: the default is at
    // least 20 s real, or 400 s on the scaled clock. The last check catches a condition that came
    // true during the final sleep.
    template <class Condition>
    bool waitFor(Condition condition, int ms = 20000) {
        for (int i = 0; i < ms; ++i) {
            if (condition()) return true;
            p::Sleep(1);
        }
        return condition();
    }
    // Read under the engine lock: a coordinator pass changes the state and logs what it did
    // before it lets go, so the log is whole once the condition holds.
    template <class Condition>
    bool waitLocked(Condition condition) {
        // The lock is taken anew for each poll and released in between, otherwise the coordinator
        // could never make the pass being waited for.
        return waitFor([&] {
            bool holds = false;
            engine->runUnderEngineLock([&] { holds = condition(); });
            return holds;
        });
    }

    // At a factor of 20, a back-off of 500 ms takes 25 ms of real time.
    ScaledEngineClock clock{20};
    p::HANDLE thread = nullptr;
};

// The first build runs on the test's thread before the coordinator exists; the coordinator must
// pick up that failure from the published state and make the retries. Refusals 1 to 3 are followed
// by pauses of 500, 1000 and 2000 ms, and the fourth prepare succeeds.
TEST_F(CoordinatorTest, FailedBuildsAreRetriedWithBackoffUntilOneSucceeds) {
    ASSERT_TRUE(addRenderDevice(kSpeakersId, u"Speakers"));
    makeDefaultRender(kSpeakersId);
    makeAppCable(impl, 0);
    // An output plays, so no device poll asks for a recovery pass (which builds too).
    ASSERT_TRUE(impl.openMonitorStream(kSpeakersId));
    impl.adoptMonitorStream();
    auto effect = std::make_unique<FlakyPrepareEffect>(3);
    FlakyPrepareEffect* flaky = effect.get();
    chainOf(impl, 0).appendPlugin(std::move(effect), "");
    impl.rebuildEvent = p::CreateEventW(nullptr, p::FALSE, p::FALSE, nullptr);
    createEvents();
    OutputCapture log;
    const bool firstBuilt = impl.buildAndPublishGraph();  // the first of three failures
    audio.start();
    startCoordinator();
    const bool built = waitFor([&] { return impl.graphReady.load(); });
    // graphReady is polled without the engine lock and may be seen before the "Graph rebuilt" line
    // is written, so the coordinator is ended before the log is read.
    p::SetEvent(impl.coordinatorStopEvent);
    closeEngineThread(thread);
    thread = nullptr;
    const std::string out = log.out();
    ASSERT_FALSE(firstBuilt);
    ASSERT_TRUE(built) << out;

    std::vector<std::uint64_t> ticks;
    {
        std::lock_guard lock(flaky->ticksMutex);
        ticks = flaky->prepareTicks;
    }
    // Three refusals and the one success; a fifth entry would mean a rebuild after the graph was
    // already good.
    ASSERT_EQ(ticks.size(), 4u);
    // Each retry comes no earlier than its back-off after the failure before it.
    EXPECT_GE(ticks[1] - ticks[0], 500u);
    // Only lower bounds are checked, because a loaded machine may delay a retry by any amount.
    EXPECT_GE(ticks[2] - ticks[1], 1000u);
    EXPECT_GE(ticks[3] - ticks[2], 2000u);
    EXPECT_EQ(OutputCapture::count(out, "[Coord] Graph remains unavailable after "), 1u);
    EXPECT_NE(out.find("[Coord] Graph remains unavailable after 1 failed build(s) — retrying in 500 ms\n"), std::string::npos);
    EXPECT_NE(out.find("[Coord] Graph rebuilt after 3 failed attempt(s)\n"), std::string::npos);
}

class CoordinatorPluginTest : public CoordinatorTest {
protected:
    // The effect joins the chain before the engine starts, so the first graph already contains it,
    // and the coordinator starts last, when its events exist.
    void SetUp() override {
        auto effect = std::make_unique<RequestingEffect>();
        requester = effect.get();
        chainOf(impl, 0).appendPlugin(std::move(effect), "");
        startWith(kSpeakersId);
        createEvents();
        startCoordinator();
    }
    // Not owned: the chain holds the effect, so this is valid only while the effect stays in it.
    RequestingEffect* requester = nullptr;
};

TEST_F(CoordinatorPluginTest, ServiceRequestsRunUnparkedAndRebuildWhenTheLayoutChanged) {
    // graphReady is true both before and after, so only a changed state word proves that a new
    // graph was published.
    const std::uint64_t word = impl.graphStateWord.load();
    requester->result = 1 | 2;  // layout and state changed
    requester->request(1);
    ASSERT_TRUE(waitFor([&] { return impl.graphStateWord.load() != word; }));
    EXPECT_EQ(requester->services.load(), 1);
    EXPECT_EQ(requester->parkedServices.load(), 0);
    EXPECT_TRUE(impl.graphReady.load());
    // Bit 0 stands for channel 0, whose chain holds the effect.
    EXPECT_EQ(impl.chainSaveRequestMask.load() & 1u, 1u);
    EXPECT_EQ(impl.hostedState.chainStateChangedMask.load() & 1u, 1u);
}

// Request bit 2 needs the audio thread parked, unlike bit 1 in the test above. A stalled thread
// only delays the service, while one that has exited can never park, so the request is refused and
// kept.
TEST_F(CoordinatorPluginTest, RestartWaitsForAStalledAudioThreadAndIsQueuedAgainWhenItHasExited) {
    audio.setStalled(true);
    requester->request(2);
    p::Sleep(300);  // the park cannot complete while the audio thread hangs
    EXPECT_EQ(requester->services.load(), 0);
    audio.setStalled(false);
    ASSERT_TRUE(waitFor([&] { return requester->parkedServices.load() == 1; }));

    audio.exitNow();
    requester->request(2);
    ASSERT_TRUE(waitFor([&] { return impl.pendingPluginRequestMask.load() == 2u; }, 5000))
        << "the refused restart goes back into the mask";
    // Still the one service from the first half: the refused restart never reached the effect.
    EXPECT_EQ(requester->services.load(), 1);
}

// Services 1 to 3 throw and are followed by pauses of 100, 200 and 400 ms of engine time, about 35
// ms real in all; the fourth returns normally. The positions in the log show that the pauses grow
// in that order.
TEST_F(CoordinatorPluginTest, ExceptionsAreContainedWithGrowingPauses) {
    OutputCapture log;
    requester->throwsLeft.store(3);
    requester->request(1);
    ASSERT_TRUE(waitFor([&] { return requester->services.load() >= 4; }));
    const std::string& out = log.out();
    const std::size_t first = out.find("[Coord] C++ exception contained; retrying worker in 100 ms\n");
    const std::size_t second = out.find("[Coord] C++ exception contained; retrying worker in 200 ms\n");
    const std::size_t third = out.find("[Coord] C++ exception contained; retrying worker in 400 ms\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(third, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_TRUE(waitFor([&] { return impl.graphReady.load(); }));
}

class CoordinatorRecoveryTest : public CoordinatorTest {
protected:
    void startOnPreferred(const char16_t* preferred) {
        // The saved name is the same whichever id is passed; these tests tell devices apart by id
        // only.
        ASSERT_TRUE(savePreferredOutput(preferred, u"Speakers (Test Audio)"));
        impl.selectedOutputDeviceId = preferred;
        startWith(preferred);
        createEvents();
        startCoordinator();
    }
    // What the render thread does when it finds the device lost.
    void reportLoss() {
        // The flag is set before the event, so a coordinator woken by it finds the reason already
        // there.
        impl.deviceRecoveryRequested.store(true);
        p::SetEvent(impl.rebuildEvent);
    }
};

TEST_F(CoordinatorRecoveryTest, StrictBindingWaitsForThePreferredDeviceAndOpensNothingElse) {
    OutputCapture log;
    startOnPreferred(kSpeakersId);
    // Unplugged before the loss is reported, so the first recovery attempt already finds the
    // device absent.
    ASSERT_TRUE(as::setDeviceState(kSpeakersId, p::DEVICE_STATE_UNPLUGGED));
    reportLoss();
    const bool closed = waitFor([&] { return !impl.outputActive.load(); });
    p::Sleep(1000);  // 20 s of engine time: four device polls with the device absent
    const bool stillClosed = !impl.outputActive.load();
    ASSERT_TRUE(as::setDeviceState(kSpeakersId, p::DEVICE_STATE_ACTIVE));
    const bool reopened = waitLocked([&] { return impl.outputActive.load() && impl.graphReady.load(); });
    // The outcomes are held in booleans and judged only after the log is copied, so a failing step
    // can print the whole story.
    const std::string out = log.out();
    ASSERT_TRUE(closed) << out;
    EXPECT_TRUE(stillClosed) << out;
    ASSERT_TRUE(reopened) << out;
    EXPECT_EQ(as::deviceCounters(kHeadsetId).activations, 0u) << "no other device is tried";
    EXPECT_EQ(impl.output->deviceId(), kSpeakersId);
    EXPECT_TRUE(impl.graphReady.load());
    // Several attempts fail during the absence, yet only the first is logged.
    EXPECT_EQ(OutputCapture::count(out, "[Coord] WASAPI recovery failed (strict preferred binding retained) — retrying in "),
              1u)
        << out;
    EXPECT_NE(out.find("[Coord] WASAPI recovery failed (strict preferred binding retained) — retrying in 500 ms\n"),
              std::string::npos);
    EXPECT_NE(out.find("[Coord] WASAPI recovered: 48000Hz 2ch\n"), std::string::npos);
}

TEST_F(CoordinatorRecoveryTest, ARecoveryLogsTheStopOfTheOldStreamOnce) {
    startOnPreferred(kSpeakersId);
    // Starting the engine has already activated the device, so only a rise above this count shows
    // a new stream. outputActive alone would not do, as it can still be true from the old one.
    const unsigned before = as::deviceCounters(kSpeakersId).activations;
    OutputCapture log;
    reportLoss();
    const bool reopened = waitLocked([&] {
        return as::deviceCounters(kSpeakersId).activations > before && impl.outputActive.load();
    });
    const std::string out = log.out();
    ASSERT_TRUE(reopened) << out;
    EXPECT_EQ(OutputCapture::count(out, "[WASAPI] Render stopped\n"), 1u) << out;
}

TEST_F(CoordinatorRecoveryTest, PreferredDeviceIsTakenBackWhenItReturns) {
    OutputCapture log;
    startOnPreferred(kHeadsetId);
    // The output ended up elsewhere (a switch rolled back to the speakers, say).
    bool moved = false;
    // The move is made as a graph mutation under the engine lock, so no coordinator pass sees it
    // half done. If entry is refused, `moved` stays false and the test fails below.
    engine->runUnderEngineLock([&] {
        if (!EnterGraphMutation(&impl, false)) return;
        impl.closeMonitorStream();
        moved = impl.openMonitorStream(kSpeakersId);
        if (moved) impl.adoptMonitorStream();
        impl.buildAndPublishGraph();
        LeaveGraphMutation(&impl);
    });
    // No loss is reported here: the coordinator has to notice by its own polling that the
    // preferred device is available. The output is looked at under the lock, and only while
    // active, because a recovery replaces it.
    const bool back = waitFor([&] {
        bool onHeadset = false;
        engine->runUnderEngineLock([&] { onHeadset = impl.outputActive.load() && impl.output->deviceId() == kHeadsetId; });
        return onHeadset;
    });
    const std::string out = log.out();
    ASSERT_TRUE(moved) << out;
    ASSERT_TRUE(back) << out;
    EXPECT_NE(out.find("[Coord] Preferred output is back — returning to it\n"), std::string::npos);
}

TEST_F(CoordinatorRecoveryTest, UnreadablePreferenceStaysClosedUntilItCanBeReadAgain) {
    ASSERT_TRUE(savePreferredOutput(kHeadsetId, u"Headset"));
    const std::string file = preferenceFile();
    // Directories now stand at the paths of the file and its backup, so the preference exists but
    // cannot be read, which differs from having none saved.
    std::filesystem::rename(file, file + ".keep");
    std::filesystem::create_directories(file);
    std::filesystem::create_directories(file + ".bak");
    impl.preferredOutputMissing.store(true);
    startWith(nullptr);
    createEvents();
    OutputCapture log;
    startCoordinator();
    reportLoss();
    p::Sleep(800);  // 16 s of engine time
    EXPECT_FALSE(impl.outputActive.load()) << "fail-closed: the default is never opened";
    EXPECT_EQ(as::deviceCounters(kSpeakersId).activations, 0u);

    // The backup path stays blocked; the restored main file alone must be enough.
    std::filesystem::remove(file);
    std::filesystem::rename(file + ".keep", file);
    const bool recoveredOutput = waitLocked([&] { return impl.outputActive.load(); });
    const std::string out = log.out();
    ASSERT_TRUE(recoveredOutput) << out;
    EXPECT_EQ(impl.output->deviceId(), kHeadsetId);
    EXPECT_FALSE(impl.preferredOutputMissing.load());
    EXPECT_NE(out.find("[Coord] Output preference still unreadable — remaining fail-closed\n"), std::string::npos);
    const std::size_t recovered = out.find("[Coord] Output preference recovered; resuming exact-device poll\n");
    ASSERT_NE(recovered, std::string::npos);
    EXPECT_GT(out.find("[Coord] WASAPI recovered: 44100Hz 2ch\n", recovered), recovered);
}

TEST_F(CoordinatorRecoveryTest, LostBusOutputComesBackWithItsDevice) {
    OutputCapture log;
    startOnPreferred(kSpeakersId);
    // The main output stays on the speakers, so only the bus stream is lost and recovered here.
    ASSERT_TRUE(engine->setBusOutputDevice("bus-6", kHeadsetId));
    ASSERT_TRUE(as::setDeviceState(kHeadsetId, p::DEVICE_STATE_UNPLUGGED));
    // The render thread's write finds the stream invalidated and reports the lost device.
    impl.busOutputs[6].output->writableFrames();
    ASSERT_TRUE(impl.busOutputs[6].output->deviceLost());
    // A flag of its own, so the healthy main output is not reported lost along with the bus.
    impl.busOutputRecoveryRequested.store(true);
    p::SetEvent(impl.rebuildEvent);
    // Both halves are needed: the bus is marked inactive and the dead stream object is released,
    // while the binding itself must survive for the return.
    const bool lost = waitLocked([&] { return !impl.busOutputs[6].active.load() && !impl.busOutputs[6].output; });
    if (!lost) FAIL() << log.out();
    EXPECT_EQ(engine->getBusOutputs().size(), 1u) << "the binding is remembered";
    ASSERT_TRUE(as::setDeviceState(kHeadsetId, p::DEVICE_STATE_ACTIVE));
    const bool back = waitLocked([&] { return impl.busOutputs[6].active.load(); });
    const std::string out = log.out();
    ASSERT_TRUE(back) << out;
    EXPECT_NE(out.find("[Coord] Bus 6 output recovered: {0.0.0.00000000}.{headset}\n"), std::string::npos);
}

}  // namespace
}  // namespace kova::test
