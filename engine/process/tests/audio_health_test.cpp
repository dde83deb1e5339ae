/*
 * Feeds hand-made measurement windows to evaluateAudioHealth and checks the stress level, the
 * message and the buffer change it proposes. The fixture owns one AudioHealthAdvice and a clock;
 * run() evaluates a window and moves the clock on by 5 seconds, so 12 windows make a minute and 60
 * make five. A proposal and its effect are separate: run() returns a step, and the raise count and
 * the hold follow once apply() has reported that step back through noteAppliedChange. A test that
 * wants a further change must therefore call run(), then apply() with the buffer size from before
 * the change.
 */
#include "engine/process/audio_health.h"

#include <gtest/gtest.h>

#include <string>

namespace kova {
namespace {

AudioHealthWindow goodWindow() {
    AudioHealthWindow w;
    w.minHeadroom = 0.5;
    return w;
}

AudioHealthWindow badSystemWindow() {
    AudioHealthWindow w;
    w.starves = 1;
    w.worstLateUs = 4200.0;
    w.minHeadroom = 0.1;
    return w;
}

// Keeps the starve and the low cushion of badSystemWindow and adds overruns, so a result of graph
// stress shows that overruns outrank the system causes.
AudioHealthWindow badGraphWindow() {
    AudioHealthWindow w = badSystemWindow();
    w.callbackOverruns = 2;
    w.worstOverrunUs = 2500.0;
    return w;
}

class AudioHealthEvaluation : public ::testing::Test {
protected:
    AudioHealthEvaluation() { state.reset(); }

    // Each call starts from a fresh step, so nothing from an earlier proposal can show up in the
    // returned one. The clock moves after the evaluation, which means that a following apply()
    // stamps the change 5000 ms after the window that caused it.
    AdaptiveLatencyStep run(const AudioHealthWindow& window, std::uint32_t bufferMs, bool adaptive = true) {
        AdaptiveLatencyStep step;
        evaluateAudioHealth(state, step, window, bufferMs, adaptive, now);
        now += 5000;
        return step;
    }

    // Applies a changed step the way the coordinator does.
    void apply(const AdaptiveLatencyStep& step, std::uint32_t bufferBeforeMs) {
        state.noteAppliedChange(step, bufferBeforeMs, now);
    }

    AudioHealthAdvice state;
    std::uint64_t now = 1000000;
};

TEST_F(AudioHealthEvaluation, ClassifiesWindowsAndWordsTheMessage) {
    struct Case {
        const char* label;
        AudioHealthWindow window;
        std::uint8_t stress;
        const char* kind;
        const char* text;
        std::uint32_t headroomPct;
    };
    AudioHealthWindow headroom30;
    headroom30.minHeadroom = 0.30;
    AudioHealthWindow headroom20;
    headroom20.minHeadroom = 0.20;
    headroom20.worstLateUs = 3500.0;
    // minHeadroom stays at its default here; the expected message and headroomPct both report it
    // as 0.
    AudioHealthWindow unknownHeadroomStep;
    unknownHeadroomStep.steps = 1;
    unknownHeadroomStep.worstLateUs = 1234.0;
    AudioHealthWindow absorbed = goodWindow();
    // 3000 us is enough to be reported as absorbed; with the same 0.5 cushion, the 2999 us below
    // gives no message.
    absorbed.worstLateUs = 3000.0;
    AudioHealthWindow quiet = goodWindow();
    quiet.worstLateUs = 2999.0;
    const Case cases[] = {
        {"30% cushion is good", headroom30, 0, "none", "", 0},
        {"20% cushion is bad", headroom20, 1, "system",
         "The system interrupted audio (3.5 ms worst stall); output cushion fell to 20%.", 20},
        {"unknown cushion with a step", unknownHeadroomStep, 1, "system",
         "The system interrupted audio (1.2 ms worst stall); output cushion fell to 0%.", 0},
        {"overruns make graph stress", badGraphWindow(), 2, "graph",
         "Plugin processing overran its budget (2.5 ms peak).", 0},
        {"absorbed interruption", absorbed, 0, "absorbed",
         "System interruptions detected (3.0 ms worst stall) \xE2\x80\x94 absorbed by the output cushion.", 0},
        {"below the absorbed threshold", quiet, 0, "none", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Needed for each row: rows two to four are all bad, and three bad windows in a row at 20
        // ms would propose a raise and fail the check on changed.
        state.reset();
        const AdaptiveLatencyStep step = run(c.window, 20);
        EXPECT_FALSE(step.changed);
        EXPECT_EQ(state.stress, c.stress);
        EXPECT_STREQ(state.detailKind, c.kind);
        EXPECT_EQ(state.detail, c.text);
        EXPECT_EQ(state.headroomPct, c.headroomPct);
        // Bit 0 of history is the newest window, set when that window was bad.
        EXPECT_EQ(state.history & 1u, c.stress != 0 ? 1u : 0u);
    }
}

TEST_F(AudioHealthEvaluation, StallSentenceStandsAloneOrIsAppended) {
    AudioHealthWindow stalled = goodWindow();
    stalled.audioThreadStallMs = 2500;
    run(stalled, 20);
    EXPECT_EQ(state.detail, "The audio thread did not run for 2500 ms.");
    EXPECT_EQ(state.stallMs, 2500u);

    // With another message before it, the stall sentence is joined by a semicolon and starts in
    // lower case.
    AudioHealthWindow graphStall = badGraphWindow();
    graphStall.audioThreadStallMs = 1000;
    run(graphStall, 20);
    EXPECT_EQ(state.detail,
              "Plugin processing overran its budget (2.5 ms peak); the audio thread did not run for 1000 ms.");

    // One millisecond short of the 1000 ms reported above. No reset separates these windows, so
    // the evaluation itself has to clear the text and stallMs.
    AudioHealthWindow shortStall = goodWindow();
    shortStall.audioThreadStallMs = 999;
    run(shortStall, 20);
    EXPECT_EQ(state.detail, "");
    EXPECT_EQ(state.stallMs, 0u);
}

TEST_F(AudioHealthEvaluation, RaisesAfterThreeBadOfFiveAndClimbsTheLadder) {
    EXPECT_FALSE(run(badSystemWindow(), 20).changed);
    EXPECT_FALSE(run(goodWindow(), 20).changed);
    EXPECT_FALSE(run(badSystemWindow(), 20).changed);
    // Bad, good, bad, bad: the third bad window within the last five triggers the raise, and they
    // need not be consecutive. From 20 ms the next rung is 32.
    const AdaptiveLatencyStep step = run(badSystemWindow(), 20);
    ASSERT_TRUE(step.changed);
    EXPECT_TRUE(step.raised);
    EXPECT_EQ(step.targetMs, 32u);
    EXPECT_EQ(step.stress, 1u);
    EXPECT_STREQ(step.detailKind, "raised_system");
    EXPECT_EQ(step.text,
              "Raised output buffer to 32 ms \xE2\x80\x94 the system was interrupting audio for longer than the "
              "previous cushion could absorb.");

    AudioHealthAdvice graph;
    graph.reset();
    AdaptiveLatencyStep g;
    // All three calls share time 0 and one step object. There is no earlier change to keep a
    // distance from, so the third call proposes going from 5 to 12 ms.
    for (int i = 0; i < 3; ++i) evaluateAudioHealth(graph, g, badGraphWindow(), 5, true, 0);
    ASSERT_TRUE(g.changed);
    EXPECT_EQ(g.targetMs, 12u);
    EXPECT_STREQ(g.detailKind, "raised_graph");
    EXPECT_EQ(g.text, "Raised output buffer to 12 ms \xE2\x80\x94 plugin processing was overrunning its budget.");
}

TEST_F(AudioHealthEvaluation, NoRaiseAtTheTopRungOrAfterFourRaisesOrWhileStalledOrWithoutAdaptation) {
    // Five bad windows are more than the three a raise needs, so in these loops it is the top
    // rung, the switched-off adaptation or the stall that holds it back.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(run(badSystemWindow(), 48).changed);

    state.reset();
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(run(badSystemWindow(), 20, false).changed);
    // History is kept even with adaptation off: five bad windows set the low five bits.
    EXPECT_EQ(state.history & 0x1Fu, 0x1Fu);

    state.reset();
    AudioHealthWindow stalled = badSystemWindow();
    stalled.audioThreadStallMs = 1500;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(run(stalled, 20).changed);

    // Four raises in force: a fifth is never proposed.
    state.reset();
    std::uint32_t buffer = 5;
    int raises = 0;
    // A raise takes at most three bad windows, so four raises fit into 12 rounds and the remaining
    // rounds show that no fifth comes.
    for (int round = 0; round < 40; ++round) {
        const AdaptiveLatencyStep step = run(badSystemWindow(), buffer);
        if (step.changed) {
            ASSERT_TRUE(step.raised);
            apply(step, buffer);
            // After 5 goes to 12 the buffer becomes 11, so 12 is again the next rung up and the
            // top rung of 48 is not reached.
            buffer = step.targetMs - 1;  // keep a rung above the buffer so only the cap stops it
            ++raises;
            // Steps past the one-minute spacing, so that it cannot be what refuses the next raise.
            now += 60000;
        }
    }
    EXPECT_EQ(raises, 4);
    EXPECT_EQ(state.raisedSteps, 4u);
}

TEST_F(AudioHealthEvaluation, AtMostOneChangePerMinute) {
    run(badSystemWindow(), 20);
    run(badSystemWindow(), 20);
    const AdaptiveLatencyStep step = run(badSystemWindow(), 20);
    ASSERT_TRUE(step.changed);
    apply(step, 20);
    const std::uint64_t changedAt = now;
    // The last refused window, i = 10, lies 50000 ms after the change. The one at exactly 60000 ms
    // is let through, so a full minute is enough.
    for (int i = 0; i < 11; ++i) {
        AdaptiveLatencyStep next;
        evaluateAudioHealth(state, next, badSystemWindow(), 32, true, changedAt + 5000u * static_cast<unsigned>(i));
        EXPECT_FALSE(next.changed) << i;
    }
    AdaptiveLatencyStep later;
    evaluateAudioHealth(state, later, badSystemWindow(), 32, true, changedAt + 60000);
    ASSERT_TRUE(later.changed);
    EXPECT_EQ(later.targetMs, 48u);
}

TEST_F(AudioHealthEvaluation, RestoresAfterFiveGoodMinutesOnlyWhenNoFloorHolds) {
    // One raise from 20 to 32 ms.
    for (int i = 0; i < 3; ++i) {
        const AdaptiveLatencyStep step = run(badSystemWindow(), 20);
        if (step.changed) apply(step, 20);
    }
    ASSERT_EQ(state.raisedSteps, 1u);
    EXPECT_EQ(state.holdFloorMs, 20u);
    EXPECT_EQ(state.holdUntilMs, state.lastChangeMs + 900000);

    // Five good minutes while the 15-minute hold runs: nothing.
    for (int i = 0; i < 70; ++i) EXPECT_FALSE(run(goodWindow(), 32).changed);
    // Once the hold has run out, the user's own setting comes back.
    now = state.holdUntilMs;
    const AdaptiveLatencyStep step = run(goodWindow(), 32);
    ASSERT_TRUE(step.changed);
    EXPECT_FALSE(step.raised);
    // A target of 0 stands for the user's own setting, not for a buffer of 0 ms.
    EXPECT_EQ(step.targetMs, 0u);
    EXPECT_STREQ(step.detailKind, "restored");
    EXPECT_EQ(step.text,
              "Restored your output buffer setting \xE2\x80\x94 the system has been stable for five minutes.");
    apply(step, 32);
    EXPECT_EQ(state.raisedSteps, 0u);
}

TEST_F(AudioHealthEvaluation, LowersOneRungAboveTheFloorAfterTwoRaises) {
    // The state is set directly to skip 58 windows. With two raises in force the advice goes down
    // a single rung instead of restoring the user's setting, and 32 is allowed during the hold
    // because it lies above the floor of 20.
    state.raisedSteps = 2;
    state.cleanStreak = 58;
    state.holdFloorMs = 20;
    state.holdUntilMs = now + 10000000;
    EXPECT_FALSE(run(goodWindow(), 48).changed);  // 59 good windows
    AdaptiveLatencyStep step = run(goodWindow(), 48);  // the 60th
    ASSERT_TRUE(step.changed);
    EXPECT_EQ(step.targetMs, 32u);
    EXPECT_STREQ(step.detailKind, "lowered");
    EXPECT_EQ(step.text, "Lowered output buffer to 32 ms \xE2\x80\x94 the system has been stable for five minutes.");
    // From 32 the next rung down is the held floor of 20: refused while the hold runs.
    state.changedOnce = false;
    EXPECT_FALSE(run(goodWindow(), 32).changed);
}

TEST_F(AudioHealthEvaluation, RepeatedFailureAtTheSameLevelDoublesTheHold) {
    AdaptiveLatencyStep raise;
    raise.changed = true;
    raise.raised = true;
    raise.targetMs = 32;
    state.noteAppliedChange(raise, 20, 1000);
    EXPECT_EQ(state.holdFloorMs, 20u);
    EXPECT_EQ(state.holdMs, 900000u);
    AdaptiveLatencyStep restore;
    restore.changed = true;
    // The restore clears the raise count, but the remembered level and its hold survive, which is
    // why the next raise from 20 doubles the hold.
    state.noteAppliedChange(restore, 32, 2000);
    EXPECT_EQ(state.raisedSteps, 0u);
    std::uint64_t expected = 900000;
    for (int i = 0; i < 6; ++i) {
        state.noteAppliedChange(raise, 20, 3000);
        // Gives 1800000, 3600000, 7200000 and 14400000, then stays there: four hours is the cap.
        expected = expected * 2 > 14400000 ? 14400000 : expected * 2;
        EXPECT_EQ(state.holdMs, expected);
        EXPECT_EQ(state.holdUntilMs, 3000 + expected);
    }
    state.reset();
    EXPECT_EQ(state.holdMs, 900000u);
    EXPECT_EQ(state.holdFloorMs, 0u);
    EXPECT_STREQ(state.detailKind, "none");
}

}  // namespace
}  // namespace kova
