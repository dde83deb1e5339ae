// The statistics window: its lines, the adaptive output buffer driven end to end on a
// stand-in device, and the automatic monitor resync. Windows are run with explicit ticks.
#include <gtest/gtest.h>

#include "engine/core/workers/render_thread.h"
#include "engine/core/workers/statistics_window.h"
#include "engine/core/tests/output_test_support.h"
#include "engine/process/manifest/latency_preference.h"

namespace kova::test {
namespace {

// Runs the statistics window by hand: a test stores values in an engine's counters, runs a window
// at a tick it chooses, then looks at the log lines, the drained counters, the latency report and
// the output buffer. The counters belong to one engine, while the window state carries what must
// last from one window to the next, so successive calls have to share it. Setup runs one window
// for the baselines, and the clock then moves one window length per call. A derived fixture adds a
// monitor backlog of a chosen size for the resync tests.
class StatisticsWindowTest : public OutputFixture {
protected:
    void SetUp() override {
        // A first window takes the page-fault, xrun and drop baselines the later ones count from.
        logRtStatistics(&impl, state, 1);
        // Ahead of the system tick, which schedules the window after a buffer change.
        now = p::GetTickCount64() + kStatisticsWindowMs;
    }
    RenderStatsWords& words() { return renderStatsOf(&impl); }
    // Runs the window due at `now` and returns what it logged. The clock moves on afterwards, so
    // the next call is due again and `now - 1` is just short of due.
    std::string window() {
        OutputCapture log;
        logRtStatistics(&impl, state, now);
        now += kStatisticsWindowMs;
        return log.out();
    }

    StatisticsWindowState state;
    // The test's own clock, which lets minutes of windows pass without waiting.
    std::uint64_t now = 0;
};

TEST_F(StatisticsWindowTest, QuietWindowsPrintNothingEvenWithPageFaults) {
    startWith(kSpeakersId);
    // About 8 MB of fresh strings, and about 16 MB in the second round, so both windows have new
    // memory behind them. Page faults alone must not bring out the line.
    std::vector<std::string> big(2000, std::string(4096, 'x'));  // page faults between windows
    EXPECT_EQ(window().find("[RT] late="), std::string::npos);
    big.assign(4000, std::string(4096, 'y'));
    EXPECT_EQ(window().find("[RT] late="), std::string::npos);
    // The memory figures are updated even in a window that prints nothing.
    EXPECT_GT(words().memWorkingSetBytes.load(), 0u);
    EXPECT_GE(words().memPeakWorkingSetBytes.load(), words().memWorkingSetBytes.load());
}

TEST_F(StatisticsWindowTest, CountersAreDrainedIntoTheLinesAndTotals) {
    startWith(kSpeakersId);
    // Totals keep growing over the engine's life, so the check below is for a rise of 3 and not
    // for a fixed value.
    const std::uint64_t lateBefore = words().rtLateWakeEvents.load();
    words().lateWakeCount.store(3);
    words().lateWakeMaxUs.store(12500.0);
    words().starveCount.store(2);
    // 240 of 960 frames is a quarter, shown as 25% in the line and as 0.25 in the headroom word.
    words().minQueuedFrames.store(240);
    words().outputBufferFrames.store(960);
    words().noDeviceStallCount.store(4);
    words().noDeviceStallMaxUs.store(80000.0);
    // Index 5 is the sixth bucket, printed as 50-100. Both gaps are past 30 ms, hence the 2/2 in
    // the line.
    words().shmGapHistogram[5].store(2);
    words().shmGapMaxUs.store(75000.0);
    impl.worstStallMs.store(1200);
    const std::string out = window();
    EXPECT_NE(out.find("[RT] late=3 (max 12.5 ms)  cbOverrun=0 (max 0.00 ms)  starve=2  drop=0  minHeadroom=25% of 960 "
                       "frames  STEP=0 (max 0.000)  pageFaults(soft+hard)="),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[SHM] xruns +0 (driver +0, reader 0, total 0)  gaps>=30ms: 2/2  max 75.0 ms  [6-10:0 10-15:0 "
                       "15-20:0 20-30:0 30-50:0 50-100:2 100+:0]\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[RT] no-device stall: 4 wake(s) past 50 ms (max 80.0 ms); backlog dropped\n"), std::string::npos);
    EXPECT_EQ(words().rtLateWakeEvents.load(), lateBefore + 3);
    // The window counter returns to zero once its value has been added to the total, so no event
    // is counted twice.
    EXPECT_EQ(words().lateWakeCount.load(), 0u);
    EXPECT_EQ(words().rtStallMaxMsWindow.load(), 1200u);
    EXPECT_EQ(impl.worstStallMs.load(), 0u);
    EXPECT_FLOAT_EQ(words().rtMinHeadroomFrac.load(), 0.25f);

    // Nothing is taken before the next window is due.
    words().lateWakeCount.store(1);
    // One tick too early, the window must leave the counter alone so that the event shows up in
    // the next one.
    OutputCapture log;
    logRtStatistics(&impl, state, now - 1);
    EXPECT_EQ(log.out().find("[RT] late="), std::string::npos);
    EXPECT_EQ(words().lateWakeCount.load(), 1u);
}

TEST_F(StatisticsWindowTest, EachEngineDrainsOnlyItsOwnCounters) {
    startWith(kSpeakersId);
    Engine second;
    Engine::Impl& secondImpl = *second.impl();
    ASSERT_NE(&renderStatsOf(&secondImpl), &words());
    // The two engines get different counters and different values, so a mix-up would show in
    // either line.
    words().lateWakeCount.store(3);
    words().lateWakeMaxUs.store(12500.0);
    renderStatsOf(&secondImpl).starveCount.store(5);

    StatisticsWindowState secondState;
    std::string secondOut;
    {
        OutputCapture log;
        // Called directly, so `now` does not move and the first engine's window below is due at
        // the same tick.
        logRtStatistics(&secondImpl, secondState, now);
        secondOut = log.out();
    }
    EXPECT_NE(secondOut.find("[RT] late=0 (max 0.0 ms)  cbOverrun=0 (max 0.00 ms)  starve=5  "), std::string::npos)
        << secondOut;
    EXPECT_EQ(renderStatsOf(&secondImpl).rtLateWakeEvents.load(), 0u);
    EXPECT_EQ(renderStatsOf(&secondImpl).rtStarveEvents.load(), 5u);
    EXPECT_EQ(words().lateWakeCount.load(), 3u) << "the other engine's window left this one's count alone";

    const std::uint64_t starvesBefore = words().rtStarveEvents.load();
    const std::string out = window();
    EXPECT_NE(out.find("[RT] late=3 (max 12.5 ms)  cbOverrun=0 (max 0.00 ms)  starve=0  "), std::string::npos) << out;
    // The second engine's five starves must not appear in this engine's total.
    EXPECT_EQ(words().rtStarveEvents.load(), starvesBefore);
}

TEST_F(StatisticsWindowTest, SustainedStarvesRaiseTheBufferAndAStableSystemRestoresIt) {
    startWith(kSpeakersId);
    ASSERT_TRUE(engine->setAudioLatency(20, true));
    // Kept to check at the end that the restored buffer has the size it began with.
    const std::uint32_t userBuffer = impl.output->bufferFrames();
    std::string raised;
    for (int i = 0; i < 3; ++i) {
        // Stored again each time because every window drains the count; it takes bad windows in a
        // row to raise the buffer.
        words().starveCount.store(1);
        raised += window();
    }
    EXPECT_NE(raised.find("[RT] Raised output buffer to 32 ms — the system was interrupting audio for longer than the "
                          "previous cushion could absorb.\n"),
              std::string::npos)
        << raised;
    EXPECT_EQ(impl.output->latencyTargetMs(), 32u);
    EXPECT_GT(impl.output->bufferFrames(), userBuffer);
    AudioLatencyReport report = engine->getAudioLatency();
    EXPECT_EQ(report.adaptiveMs, 32u);
    EXPECT_EQ(report.targetMs, 20u) << "the user's setting is what is reported as the setting";
    EXPECT_STREQ(report.detailKind, "raised_system");
    EXPECT_STREQ(report.stress, "system");
    EXPECT_EQ(loadLatencyPreference().targetMs, 20u) << "adaptation never touches the saved preference";

    // Five clean minutes are not enough while the hold on the failed size runs (15 minutes).
    std::string later;
    int windows = 0;
    // The limit ends the loop if the setting never comes back.
    while (impl.output->latencyTargetMs() != 20u && windows < 400) {
        later += window();
        ++windows;
    }
    // At five seconds a window the 15 minute hold is about 180 windows, while five clean minutes
    // would be only 60. The bound of 170 leaves some slack and still tells the two apart.
    EXPECT_GT(windows, 170) << "restored before the hold expired";
    EXPECT_LT(windows, 400);
    EXPECT_NE(later.find("[RT] Restored your output buffer setting — the system has been stable for five minutes.\n"),
              std::string::npos);
    EXPECT_EQ(OutputCapture::count(later, "[RT] Restored"), 1u);
    report = engine->getAudioLatency();
    // Zero means that no raised size is in force.
    EXPECT_EQ(report.adaptiveMs, 0u);
    EXPECT_STREQ(report.detailKind, "restored");
    EXPECT_EQ(impl.output->bufferFrames(), userBuffer);
    EXPECT_EQ(loadLatencyPreference().targetMs, 20u);
}

// Five bad windows, more than the three that raise the buffer when adaptation is on, must leave
// the target at 20 ms.
TEST_F(StatisticsWindowTest, WithoutAdaptationBadWindowsOnlyReportHealth) {
    startWith(kSpeakersId);
    ASSERT_TRUE(engine->setAudioLatency(20, false));
    for (int i = 0; i < 5; ++i) {
        words().starveCount.store(1);
        // Each window has a starve and an overrun. The report names the graph as the cause, where
        // starves alone were put down to the system.
        words().callbackOverrunCount.store(1);
        words().processMaxUs.store(4000.0);
        window();
    }
    EXPECT_EQ(impl.output->latencyTargetMs(), 20u);
    const AudioLatencyReport report = engine->getAudioLatency();
    EXPECT_EQ(report.detail, "Plugin processing overran its budget (4.0 ms peak).");
    EXPECT_STREQ(report.detailKind, "graph");
    EXPECT_STREQ(report.stress, "graph");
}

class MonitorResyncWindowTest : public StatisticsWindowTest {
protected:
    // A window whose smallest monitor backlog lies `overMs` beyond the device-buffer cushion.
    std::string backlogWindow(std::uint32_t overMs) {
        const std::uint32_t cushion = impl.output->bufferFrames();  // 48 kHz device and graph
        // 48 frames are one millisecond at 48 kHz, so 70 ms puts the floor 3360 frames above the
        // cushion.
        words().appBacklogFloorFrames.store(cushion + overMs * 48);
        sharedStore(impl.appAudioFresh, true);
        return window();
    }
};

TEST_F(MonitorResyncWindowTest, TwoWindowsFarBehindResyncOnceAndNotAgainWithinThirtySeconds) {
    startWith(kSpeakersId);
    // The first window far behind only records the lag; the second in a row triggers the resync.
    EXPECT_EQ(backlogWindow(70).find("[SHM] monitor resync"), std::string::npos);
    EXPECT_EQ(impl.monitorLagMs.load(), 70u);
    const std::string second = backlogWindow(70);
    EXPECT_NE(second.find("[SHM] monitor resync: dropped ~70 ms of stale app audio (floor "), std::string::npos)
        << second;
    AudioLatencyReport report = engine->getAudioLatency();
    EXPECT_EQ(report.resyncEvents, 1u);
    EXPECT_EQ(report.resyncExcessMs, 70u);
    EXPECT_STREQ(report.resyncKind, "auto");
    EXPECT_EQ(report.resyncDetail,
              "Monitor audio had fallen 70 ms behind after an engine stall; resynced it to within one device buffer of "
              "baseline.");
    // The backlog is still 70 ms, so it is the pause between resyncs that keeps the count at 1.
    for (int i = 0; i < 4; ++i) backlogWindow(70);  // 20 s more
    EXPECT_EQ(engine->getAudioLatency().resyncEvents, 1u);
}

TEST_F(MonitorResyncWindowTest, NoResyncAtSixtyMsWithoutAdaptationOrWithoutFreshAudio) {
    startWith(kSpeakersId);
    // At 60 ms a window does not count as far behind, so the streak stays at 0 however often it
    // repeats.
    for (int i = 0; i < 3; ++i) backlogWindow(60);
    EXPECT_EQ(impl.monitorLagStreak.load(), 0u);
    EXPECT_EQ(engine->getAudioLatency().resyncEvents, 0u);

    ASSERT_TRUE(engine->setAudioLatency(0, false));
    for (int i = 0; i < 3; ++i) backlogWindow(90);
    EXPECT_EQ(engine->getAudioLatency().resyncEvents, 0u);

    // Adaptation is switched back on so that the missing fresh audio is the one thing left to
    // prevent a resync.
    ASSERT_TRUE(engine->setAudioLatency(0, true));
    // Stored by hand because backlogWindow would mark the audio as fresh. The 90 ms floor is then
    // ignored and the lag reads 0.
    words().appBacklogFloorFrames.store(impl.output->bufferFrames() + 90 * 48);
    sharedStore(impl.appAudioFresh, false);
    window();
    EXPECT_EQ(impl.monitorLagMs.load(), 0u);
    EXPECT_EQ(impl.monitorLagStreak.load(), 0u);
}

}  // namespace
}  // namespace kova::test
