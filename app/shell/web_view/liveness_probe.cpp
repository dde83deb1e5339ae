/*
 * Measures how fast the page answers and logs when it starves and when it recovers. probeStep
 * sends at most one probe at a time and uses the send time as its id; handleUiPong accepts only
 * the answer carrying that id and has evaluatePong judge it. A probe left unanswered too long is
 * counted by probeStep itself. The state lives in the caller's box, and nothing here locks it.
 */
#include "app/shell/web_view/liveness_probe.h"

#include <algorithm>

namespace kova::shell {
namespace {

constexpr std::int64_t probeIntervalMs = 2000;
constexpr std::int64_t lateAfterMs = 2000;
// Lower than the late limit on purpose: an answer between 500 and 2000 ms clears the slow count
// but does not end a starvation episode, so times near one limit do not flip the state back and
// forth.
constexpr std::int64_t recoveredUnderMs = 500;
// One budget for the three kinds of message together, counted over the life of the box.
constexpr std::int32_t logLineCap = 10;

bool takeLogLine(StarvationProbeBox& box) {
    if (box.logLinesUsed >= logLineCap)
        return false;
    ++box.logLinesUsed;
    return true;
}

const char* visibilityWord(PageVisibility visibility) {
    switch (visibility) {
        case PageVisibility::visible: return "visible";
        case PageVisibility::hidden: return "hidden";
        case PageVisibility::prerender: return "prerender";
        case PageVisibility::unknown: break;
    }
    return "unknown";
}

juce::String detail(const ProbeOutcome& outcome) {
    juce::String text = juce::String(outcome.roundTripMs) + " ms, visibility=" + visibilityWord(outcome.visibility) +
                        ", window covered";
    if (!outcome.replied)
        text << " (no reply)";
    return text;
}

// A late or lost answer; answers whether a starvation episode starts and may be logged.
bool countSlow(StarvationProbeBox& box) {
    // Held at 2, which is all the test below needs, so a long outage cannot run the counter up.
    box.slowCount = std::min(box.slowCount + 1, 2);
    if (box.slowCount < 2 || box.starved)
        return false;
    // Set even when no log line is left, so that the episode is still tracked and can end.
    box.starved = true;
    return takeLogLine(box);
}

}  // namespace

PageVisibility visibilityFromText(const juce::String& text) {
    if (text == "visible")
        return PageVisibility::visible;
    if (text == "hidden")
        return PageVisibility::hidden;
    if (text == "prerender")
        return PageVisibility::prerender;
    return PageVisibility::unknown;
}

// Changes the box and returns what to log; a flag is true only if a log line could be taken for
// it.
ProbeOutcome evaluatePong(StarvationProbeBox& box, std::int64_t roundTripMs, PageVisibility visibility, bool replied) {
    ProbeOutcome outcome;
    outcome.roundTripMs = std::max<std::int64_t>(roundTripMs, 0);
    outcome.visibility = visibility;
    outcome.replied = replied;
    if (visibility == PageVisibility::hidden && !box.hiddenReported) {
        box.hiddenReported = true;
        outcome.hiddenWhileShown = takeLogLine(box);
    }
    // Exactly 2000 ms is still in time and 2001 ms is late. During an episode, 300 ms ends it,
    // while 900 ms only resets the count.
    if (outcome.roundTripMs <= lateAfterMs) {
        box.slowCount = 0;
        if (outcome.roundTripMs < recoveredUnderMs && box.starved) {
            box.starved = false;
            outcome.responsiveAgain = takeLogLine(box);
        }
    } else {
        outcome.starved = countSlow(box);
    }
    return outcome;
}

void logProbeOutcome(const ProbeOutcome& outcome) {
    if (outcome.hiddenWhileShown)
        juce::Logger::writeToLog("[webview] page reports visibility=hidden while the window is shown and not "
                                 "minimised: occlusion backgrounding is active again");
    if (outcome.starved)
        juce::Logger::writeToLog("[webview] page starved: round-trip " + detail(outcome));
    if (outcome.responsiveAgain)
        juce::Logger::writeToLog("[webview] page responsive again: round-trip " + detail(outcome));
}

std::optional<std::int64_t> probeStep(StarvationProbeBox& box, std::int64_t nowMs, bool eligible) {
    if (!eligible) {
        // Forgetting the pending probe also makes its answer, if it still comes, be ignored.
        box.awaitingPong = false;
        box.slowCount = 0;
        box.starved = false;
        box.armed = false;
        return std::nullopt;
    }
    if (!box.armed) {
        box.armed = true;
        // The first eligible step probes at once instead of waiting out an interval.
        box.nextProbeAtMs = nowMs;
    }
    if (box.awaitingPong) {
        const std::int64_t waited = nowMs - box.sentAtMs;
        if (waited <= lateAfterMs)
            return std::nullopt;
        // Given up here, so a later answer is not counted a second time.
        box.awaitingPong = false;
        ProbeOutcome lost;
        lost.roundTripMs = std::max<std::int64_t>(waited, 0);
        lost.starved = countSlow(box);
        logProbeOutcome(lost);
    }
    if (nowMs < box.nextProbeAtMs)
        return std::nullopt;
    // Counted from now, not from the time it was due, so missed probes are not made up in a burst.
    // A probe sent at 10000 and lost at 12001 is followed by the next in the same step.
    box.nextProbeAtMs = nowMs + probeIntervalMs;
    box.sentAtMs = nowMs;
    box.awaitingPong = true;
    return nowMs;
}

void handleUiPong(StarvationProbeBox* box, const juce::var& arguments, std::int64_t nowMs) {
    const juce::Array<juce::var>* args = arguments.getArray();
    if (box == nullptr || args == nullptr || args->size() < 2)
        return;
    const juce::var& idArg = args->getReference(0);
    const bool numeric = idArg.isInt() || idArg.isInt64() || idArg.isDouble() || idArg.isBool();
    if (!numeric || !box->awaitingPong)
        return;
    const double idValue = static_cast<double>(idArg);
    // Written as a negated range so that NaN fails too; converting a double outside the 64-bit
    // range would be undefined.
    if (!(idValue >= -9.0e18 && idValue <= 9.0e18))
        return;
    const auto id = static_cast<std::int64_t>(idValue);
    // An answer to an earlier probe carries another send time and must not settle the current one.
    if (id != box->sentAtMs)
        return;
    box->awaitingPong = false;
    logProbeOutcome(evaluatePong(*box, nowMs - id, visibilityFromText(args->getReference(1).toString()), true));
}

// Sending and answering must both use this clock, since the round trip is the difference of two
// readings.
std::int64_t probeNowMs() {
    return static_cast<std::int64_t>(juce::Time::getMillisecondCounterHiRes());
}

}  // namespace kova::shell
