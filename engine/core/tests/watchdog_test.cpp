// The watchdog's reports of a stalled render thread, and the thread itself.
#include <gtest/gtest.h>

#include "engine/core/engine_threads.h"
#include "engine/core/tests/engine_test_support.h"
#include "engine/core/workers/watchdog.h"

namespace kova::test {
namespace {

// At this rate one millisecond is 10000 ticks, so msTicks(250) gives 2500000.
constexpr std::int64_t kFrequency = 10000000;  // ticks per second
constexpr std::int64_t msTicks(std::int64_t ms) { return ms * kFrequency / 1000; }

class WatchdogTest : public EngineFixture {
protected:
    // The tick conversions in the engine must use the same rate as msTicks, or the millisecond
    // figures expected below would not come out.
    WatchdogTest() { impl.qpcFrequency.store(kFrequency); }

    // Ticks every 250 ms from `fromMs` to `toMs` with the heartbeat left at `heartbeatMs`.
    void tickThrough(std::int64_t fromMs, std::int64_t toMs) {
        // Both ends are included, so equal arguments run exactly one tick.
        for (std::int64_t t = fromMs; t <= toMs; t += kWatchdogTickMs) watchdogTick(&impl, state, base + msTicks(t));
    }
    // Stands in for the render thread, which stores phase 1 on a pass, 2 while parked and 0 on
    // exit.
    void beat(std::int64_t atMs, std::uint32_t phase = 1) {
        impl.renderHeartbeat.store(base + msTicks(atMs));
        impl.renderPhase.store(phase);
    }

    // Keeps the stamp of beat(0) far from zero: it stores 10000000000 ticks.
    std::int64_t base = msTicks(1000000);
    // Carried across tickThrough calls, so a later call continues the same stall instead of
    // starting a new one.
    WatchdogReportState state;
};

TEST_F(WatchdogTest, AThreeSecondStallIsReportedOnceThenRunningAgain) {
    OutputCapture log;
    beat(0);
    tickThrough(0, 750);
    EXPECT_EQ(impl.renderLiveness.load(), 1u);
    EXPECT_EQ(impl.watchdogStallMs.load(), 0u);
    // The first tick here finds the heartbeat 1000 ms old and supplies the logged figure; the last
    // one supplies the 3000 ms in the stall words.
    tickThrough(1000, 3000);
    EXPECT_EQ(impl.renderLiveness.load(), 3u);
    EXPECT_EQ(impl.watchdogStallMs.load(), 3000u);
    EXPECT_EQ(impl.worstStallMs.load(), 3000u);
    beat(3100);
    // The heartbeat is only 150 ms old at this tick, which ends the stall.
    tickThrough(3250, 3250);
    EXPECT_EQ(impl.renderLiveness.load(), 1u);
    EXPECT_EQ(impl.watchdogStallMs.load(), 0u);
    EXPECT_EQ(impl.worstStallMs.load(), 3000u) << "kept for the statistics window";
    const std::string& out = log.out();
    EXPECT_EQ(OutputCapture::count(out, "[RT] WATCHDOG: audio thread has not run for "), 1u);
    EXPECT_NE(out.find("[RT] WATCHDOG: audio thread has not run for 1000 ms (phase 1); graph mutation waiting 0 ms\n"),
              std::string::npos);
    EXPECT_NE(out.find("[RT] WATCHDOG: audio thread is running again (liveness 1)\n"), std::string::npos);
}

TEST_F(WatchdogTest, ALongStallIsReportedEveryFiveSecondsWithTheParkWait) {
    OutputCapture log;
    // A parked render thread keeps renewing its heartbeat, so phase 2 with an old heartbeat counts
    // as a stall as well.
    beat(0, 2);
    impl.mutationWaitStart.store(base + msTicks(500));
    // Reports fall at 1000, 6000 and 11000 ms; the wait that began at 500 ms is 500 ms shorter in
    // each.
    tickThrough(0, 12000);
    const std::string& out = log.out();
    EXPECT_EQ(OutputCapture::count(out, "[RT] WATCHDOG: audio thread has not run for "), 3u);
    EXPECT_NE(out.find("has not run for 1000 ms (phase 2); graph mutation waiting 500 ms\n"), std::string::npos);
    EXPECT_NE(out.find("has not run for 6000 ms (phase 2); graph mutation waiting 5500 ms\n"), std::string::npos);
    EXPECT_NE(out.find("has not run for 11000 ms (phase 2); graph mutation waiting 10500 ms\n"), std::string::npos);
}

TEST_F(WatchdogTest, AnExitedRenderThreadEndsTheReportWithLivenessZero) {
    OutputCapture log;
    beat(0);
    tickThrough(0, 1500);
    // The heartbeat stays at 0 ms and is 1750 ms old at the next tick, yet phase 0 must give
    // liveness 0, not 3.
    impl.renderPhase.store(0);
    tickThrough(1750, 1750);
    EXPECT_EQ(impl.renderLiveness.load(), 0u);
    EXPECT_NE(log.out().find("[RT] WATCHDOG: audio thread is running again (liveness 0)\n"), std::string::npos);
}

TEST_F(WatchdogTest, ParkedIsNotStalled) {
    OutputCapture log;
    beat(0, 2);
    // The heartbeat ends 500 ms old, below the age at which the other tests see a report.
    tickThrough(0, 500);
    EXPECT_EQ(impl.renderLiveness.load(), 2u);
    EXPECT_EQ(log.out().find("WATCHDOG"), std::string::npos);
}

TEST_F(WatchdogTest, TheThreadReportsARealStallAndClearsItsFiguresWhenStopped) {
    makeAppCable(impl, 0);
    ASSERT_TRUE(impl.buildAndPublishGraph());
    audio.start();
    impl.watchdogStopEvent = p::CreateEventW(nullptr, p::TRUE, p::FALSE, nullptr);
    OutputCapture log;
    p::DWORD error = 0;
    p::HANDLE thread = startEngineThread("watchdog", [this] { rtWatchdogThreadMain(&impl); }, &error);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(audio.waitForPeriods(5, true));
    audio.setStalled(true);
    bool reported = false;
    // Polls for at least 1 ms a round and keeps the result in a flag, so that the thread is
    // stopped before the expectations are checked.
    for (int i = 0; i < 10000 && !reported; ++i) {
        reported = impl.renderLiveness.load() == 3u;
        p::Sleep(1);
    }
    audio.setStalled(false);
    bool running = false;
    for (int i = 0; i < 10000 && !running; ++i) {
        running = impl.renderLiveness.load() == 1u;
        p::Sleep(1);
    }
    // The event is set first and its handle closed last, because the thread uses it until it ends.
    p::SetEvent(impl.watchdogStopEvent);
    closeEngineThread(thread);
    p::CloseHandle(impl.watchdogStopEvent);
    impl.watchdogStopEvent = nullptr;
    const std::string out = log.out();
    EXPECT_TRUE(reported);
    EXPECT_TRUE(running);
    EXPECT_NE(out.find("[RT] WATCHDOG: audio thread has not run for "), std::string::npos);
    EXPECT_NE(out.find("[RT] WATCHDOG: audio thread is running again (liveness 1)\n"), std::string::npos);
    EXPECT_EQ(impl.renderLiveness.load(), 0u);
    EXPECT_EQ(impl.watchdogStallMs.load(), 0u);
}

}  // namespace
}  // namespace kova::test
