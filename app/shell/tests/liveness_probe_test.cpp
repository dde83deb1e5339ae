/*
 * Drives the page starvation probe with made-up clock values, so no test waits for real time.
 * probeStep stands for a tick and may send a probe whose id is its send time; handleUiPong takes
 * the page's answer with that id and judges the round trip. Both work on one StarvationProbeBox,
 * which carries the pending probe, the slow count, the episode and the log budget from call to
 * call. Results are read from the box and from the lines sent to JUCE's current logger, which the
 * fixture replaces.
 */
#include "app/shell/web_view/liveness_probe.h"

#include <gtest/gtest.h>

namespace kova::shell {
namespace {

class CapturingLogger : public juce::Logger {
public:
    void logMessage(const juce::String& message) override { lines.add(message); }
    juce::StringArray lines;
};

class LivenessProbe : public ::testing::Test {
protected:
    void SetUp() override { juce::Logger::setCurrentLogger(&logger); }
    // JUCE does not own the current logger, so it must be unset before the fixture's member is
    // destroyed.
    void TearDown() override { juce::Logger::setCurrentLogger(nullptr); }

    // Sends the due probe at `now` and answers it `roundTrip` ms later.
    void answerAfter(std::int64_t now, std::int64_t roundTrip, const char* visibility = "visible") {
        const auto id = probeStep(box, now, true);
        ASSERT_TRUE(id.has_value());
        handleUiPong(&box, juce::var(juce::Array<juce::var>{juce::var(static_cast<juce::int64>(*id)), juce::var(visibility)}), now + roundTrip);
    }

    StarvationProbeBox box;
    CapturingLogger logger;
};

TEST_F(LivenessProbe, ProbesGoOutAtOnceThenEvery2000MsWhileEligible) {
    EXPECT_FALSE(probeStep(box, 1000, false));
    EXPECT_EQ(probeStep(box, 1033, true), std::optional<std::int64_t>(1033));
    EXPECT_FALSE(probeStep(box, 2000, true));
    handleUiPong(&box, juce::var(juce::Array<juce::var>{juce::var(1033), juce::var("visible")}), 1040);
    // The interval counts from sending, not from the answer: sent at 1033 and answered at 1040,
    // the next is due at 1033 + 2000 = 3033, so 3032 is one millisecond early.
    EXPECT_FALSE(probeStep(box, 3032, true));
    EXPECT_EQ(probeStep(box, 3033, true), std::optional<std::int64_t>(3033));
    EXPECT_TRUE(logger.lines.isEmpty());
}

TEST_F(LivenessProbe, AnswerTimesWriteTheirLines) {
    // One late answer: nothing; the second in a row: one starvation line.
    answerAfter(0, 2500);
    EXPECT_TRUE(logger.lines.isEmpty());
    answerAfter(2500, 2100);
    ASSERT_EQ(logger.lines.size(), 1);
    EXPECT_EQ(logger.lines[0], "[webview] page starved: round-trip 2100 ms, visibility=visible, window covered");
    // Between 500 and 2000 ms: only the slow count resets, the episode goes on.
    answerAfter(4600, 900);
    EXPECT_EQ(logger.lines.size(), 1);
    // 900 ms is too quick to count as slow but not quick enough to end the episode; the 40 ms
    // answer below does that.
    EXPECT_TRUE(box.starved);
    EXPECT_EQ(box.slowCount, 0);
    answerAfter(6600, 40);
    ASSERT_EQ(logger.lines.size(), 2);
    EXPECT_EQ(logger.lines[1], "[webview] page responsive again: round-trip 40 ms, visibility=visible, window covered");
}

TEST_F(LivenessProbe, LostProbesStarveOnceInTheTickThatSendsTheNext) {
    ASSERT_TRUE(probeStep(box, 0, true));
    EXPECT_FALSE(probeStep(box, 2000, true));  // not yet judged lost
    // The first probe is lost once more than 2000 ms have passed, and the same tick sends its
    // successor. One loss writes nothing; the second, 4002 - 2001 = 2001 ms, opens the episode,
    // and the third adds no line as the episode is already open.
    EXPECT_EQ(probeStep(box, 2001, true), std::optional<std::int64_t>(2001));
    EXPECT_TRUE(logger.lines.isEmpty());
    EXPECT_EQ(probeStep(box, 4002, true), std::optional<std::int64_t>(4002));
    ASSERT_EQ(logger.lines.size(), 1);
    EXPECT_EQ(logger.lines[0],
              "[webview] page starved: round-trip 2001 ms, visibility=unknown, window covered (no reply)");
    EXPECT_TRUE(probeStep(box, 6003, true));
    EXPECT_EQ(logger.lines.size(), 1);
}

TEST_F(LivenessProbe, StaleAndMalformedAnswersAreIgnored) {
    ASSERT_TRUE(probeStep(box, 100, true));
    // In order: an id that is not the pending one, a missing visibility, an id given as text, a
    // number far outside the 64-bit range, and no array at all. None may settle the pending probe.
    const juce::var rows[] = {
        juce::var(juce::Array<juce::var>{juce::var(99), juce::var("visible")}),
        juce::var(juce::Array<juce::var>{juce::var(100)}),
        juce::var(juce::Array<juce::var>{juce::var("100"), juce::var("visible")}),
        juce::var(juce::Array<juce::var>{juce::var(1e300), juce::var("visible")}),
        juce::var(),
    };
    for (const auto& args : rows) {
        handleUiPong(&box, args, 150);
        EXPECT_TRUE(box.awaitingPong);
    }
    handleUiPong(nullptr, rows[0], 150);
    // The id decides whether a probe is answered; a visibility that is not text does not make the
    // answer void.
    handleUiPong(&box, juce::var(juce::Array<juce::var>{juce::var(100), juce::var(7)}), 150);
    EXPECT_FALSE(box.awaitingPong);
}

TEST_F(LivenessProbe, AnIneligibleTickDisarmsButKeepsTheLifetimeMarks) {
    answerAfter(0, 30, "hidden");
    ASSERT_EQ(logger.lines.size(), 1);
    EXPECT_EQ(logger.lines[0], "[webview] page reports visibility=hidden while the window is shown and not minimised: "
                               "occlusion backgrounding is active again");
    // Set by hand to stand for an episode in progress, which the ineligible tick has to clear.
    box.slowCount = 1;
    box.starved = true;
    probeStep(box, 100, false);
    EXPECT_FALSE(box.armed || box.awaitingPong || box.starved);
    EXPECT_EQ(box.slowCount, 0);
    EXPECT_TRUE(box.hiddenReported);
    EXPECT_EQ(box.logLinesUsed, 1);
    // A probe goes out at 200 although the last one left at 0, because disarming drops the
    // interval. The hidden page is not reported again, since that mark outlives the disarming.
    answerAfter(200, 30, "hidden");
    EXPECT_EQ(logger.lines.size(), 1);
}

TEST_F(LivenessProbe, TenLinesAtMostForTheLifeOfTheView) {
    std::int64_t now = 0;
    // An episode writes two lines, one when it starts and one when it ends, so eight would give
    // 16; the budget of ten is used up after the fifth.
    for (int episode = 0; episode < 8; ++episode) {
        answerAfter(now, 2100);
        answerAfter(now + 2100, 2100);
        answerAfter(now + 4200, 10);
        now += 10000;
    }
    EXPECT_EQ(logger.lines.size(), 10);
    EXPECT_EQ(box.logLinesUsed, 10);
}

TEST(ProbeVisibility, Words) {
    EXPECT_EQ(visibilityFromText("visible"), PageVisibility::visible);
    EXPECT_EQ(visibilityFromText("hidden"), PageVisibility::hidden);
    EXPECT_EQ(visibilityFromText("prerender"), PageVisibility::prerender);
    EXPECT_EQ(visibilityFromText("Visible"), PageVisibility::unknown);
    // A negative round trip, as from a clock that stepped back, is reported as 0.
    EXPECT_EQ(evaluatePong(*std::make_unique<StarvationProbeBox>(), -5, PageVisibility::visible, true).roundTripMs, 0);
}

}  // namespace
}  // namespace kova::shell
