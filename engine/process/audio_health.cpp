/*
 * Turns a window of audio counters into a message for the user and, with adaptation on, a proposed
 * move of the output buffer. evaluateAudioHealth updates the history, the clean streak and the
 * message fields in AudioHealthAdvice, and fills the caller's step, to which it returns a
 * reference. Once the caller has applied a changed step, it must pass it to noteAppliedChange,
 * which records the time, the raise count and the hold that later evaluations test. Without that
 * call the same proposal can come back with the next window.
 */
#include "engine/process/audio_health.h"

#include <bit>
#include <cstdio>
#include <limits>

namespace kova {

namespace {

constexpr std::uint64_t kInitialHoldMs = 900000;
constexpr std::uint64_t kMaxHoldMs = 14400000;
constexpr std::uint64_t kRecentChangeMs = 60000;
constexpr std::uint32_t kMaxRaises = 4;
// Sixty clean windows of five seconds make the five minutes named in the messages below.
constexpr std::uint32_t kCleanWindowsToLower = 60;

// The text snprintf left in `buffer` (cut where the buffer ended).
std::string formatted(const char* buffer, std::size_t size, int length) {
    // snprintf returns the length the whole text would have had: 300 for a 256-byte buffer means
    // 255 characters were kept. Zero or an encoding error gives an empty string.
    if (length <= 0) return {};
    const std::size_t n = static_cast<std::size_t>(length);
    return std::string(buffer, n < size ? n : size - 1);
}

#define KOVA_FORMAT_TEXT(out, size, ...)                                   \
    do {                                                                   \
        char buffer_[size];                                                \
        const int length_ = std::snprintf(buffer_, size, __VA_ARGS__);     \
        (out) = formatted(buffer_, size, length_);                         \
    } while (false)

}  // namespace

void AudioHealthAdvice::reset() {
    history = 0;
    cleanStreak = 0;
    raisedSteps = 0;
    lastChangeMs = 0;
    changedOnce = false;
    holdFloorMs = 0;
    holdUntilMs = 0;
    holdMs = kInitialHoldMs;
    stress = 0;
    detail.clear();
    detailKind = "none";
    detailMs = 0.0;
    headroomPct = 0;
    stallMs = 0;
}

void AudioHealthAdvice::noteAppliedChange(const AdaptiveLatencyStep& step, std::uint32_t bufferBeforeMs,
                                          std::uint64_t nowMs) {
    if (!step.changed) return;
    lastChangeMs = nowMs;
    changedOnce = true;
    // Earlier windows were measured with the old buffer, so both counts start again: the next
    // raise needs three new bad windows and the next lowering 60 new clean ones.
    history = 0;
    cleanStreak = 0;
    if (step.raised) {
        if (raisedSteps < kMaxRaises) ++raisedSteps;
        if (holdFloorMs != 0 && bufferBeforeMs <= holdFloorMs) {
            // The level that failed before failed again: hold it off for longer.
            holdMs = holdMs * 2 > kMaxHoldMs ? kMaxHoldMs : holdMs * 2;
            holdUntilMs = nowMs + holdMs;
        } else {
            // A failure above the old floor moves the floor up and uses the current hold, 15
            // minutes at the start. Raising from 12 to 20 sets the floor to 12; if a later raise
            // starts from 12 again, the hold doubles to 30 minutes, and further repeats reach the
            // four-hour cap.
            if (bufferBeforeMs > 0) holdFloorMs = bufferBeforeMs;
            holdUntilMs = nowMs + holdMs;
        }
    } else if (raisedSteps > 0) {
        --raisedSteps;
    }
}

AdaptiveLatencyStep& evaluateAudioHealth(AudioHealthAdvice& state, AdaptiveLatencyStep& step,
                                         const AudioHealthWindow& window, std::uint32_t currentBufferMs,
                                         bool adaptive, std::uint64_t nowMs) {
    step = AdaptiveLatencyStep{};

    const bool bad = window.starves > 0 || window.steps > 0 ||
                     (window.minHeadroom >= 0.0 && window.minHeadroom < 0.25);
    std::string text;
    const char* kind = "none";
    double ms = 0.0;
    std::uint32_t headroomPct = 0;
    std::uint32_t stallMs = 0;
    std::uint8_t windowStress = 0;

    if (bad) {
        windowStress = window.callbackOverruns > 0 ? 2 : 1;
        state.stress = windowStress;
        state.history = (state.history << 1) | 1u;
        state.cleanStreak = 0;
        if (windowStress == 2) {
            kind = "graph";
            ms = window.worstOverrunUs / 1000.0;
            KOVA_FORMAT_TEXT(text, 256, "Plugin processing overran its budget (%.1f ms peak).", ms);
        } else {
            kind = "system";
            ms = window.worstLateUs / 1000.0;
            double shownPct = 0.0;
            if (window.minHeadroom >= 0.0) {
                headroomPct = static_cast<std::uint32_t>(window.minHeadroom * 100.0 + 0.5);
                shownPct = window.minHeadroom * 100.0;
            }
            KOVA_FORMAT_TEXT(text, 256,
                             "The system interrupted audio (%.1f ms worst stall); output cushion fell to %.0f%%.", ms,
                             shownPct);
        }
    } else {
        state.stress = 0;
        state.history <<= 1;
        if (state.cleanStreak != std::numeric_limits<std::uint32_t>::max()) ++state.cleanStreak;
        if (window.worstLateUs >= 3000.0) {
            kind = "absorbed";
            ms = window.worstLateUs / 1000.0;
            KOVA_FORMAT_TEXT(
                text, 256,
                "System interruptions detected (%.1f ms worst stall) \xE2\x80\x94 absorbed by the output cushion.", ms);
        }
    }

    if (window.audioThreadStallMs >= 1000) {
        stallMs = window.audioThreadStallMs;
        if (text.empty()) {
            KOVA_FORMAT_TEXT(text, 96, "The audio thread did not run for %u ms.", static_cast<unsigned>(stallMs));
        } else {
            if (text.back() == '.') text.pop_back();
            std::string sentence;
            KOVA_FORMAT_TEXT(sentence, 96, "; the audio thread did not run for %u ms.", static_cast<unsigned>(stallMs));
            text += sentence;
        }
    }
    // Stored before the adaptive test, so the message is current with adaptation off too.
    state.detail = text;
    state.detailKind = kind;
    state.detailMs = ms;
    state.headroomPct = headroomPct;
    state.stallMs = stallMs;

    if (!adaptive) return step;

    // lastChangeMs starts at 0, so without changedOnce the first minute of system uptime would
    // look like a recent change.
    const bool recentChange = state.changedOnce && nowMs - state.lastChangeMs < kRecentChangeMs;

    if (bad) {
        // A raise needs three bad windows among the last five, this one included: bad, good, bad,
        // good, bad leaves 10101 in the low bits and passes. It is also held back within a minute
        // of the last change, in a window with a stall of a second or more, and after four raises
        // not yet undone.
        if (std::popcount(state.history & 0x1Fu) < 3 || recentChange || window.audioThreadStallMs >= 1000 ||
            state.raisedSteps >= kMaxRaises) {
            return step;
        }
        std::uint32_t rung = 0;
        // The ladder ascends, so the first rung above the current buffer is the smallest raise: 15
        // gives 20, 20 gives 32, and 48 finds nothing and leaves the step unchanged.
        for (std::uint32_t candidate : kLatencyLadderMs) {
            if (candidate > currentBufferMs) {
                rung = candidate;
                break;
            }
        }
        if (rung == 0) return step;
        step.changed = true;
        step.raised = true;
        step.targetMs = rung;
        step.stress = windowStress;
        step.detailMs = rung;
        if (windowStress == 2) {
            step.detailKind = "raised_graph";
            step.text = "Raised output buffer to " + std::to_string(rung) +
                        " ms \xE2\x80\x94 plugin processing was overrunning its budget.";
        } else {
            step.detailKind = "raised_system";
            step.text = "Raised output buffer to " + std::to_string(rung) +
                        " ms \xE2\x80\x94 the system was interrupting audio for longer than the previous cushion "
                        "could absorb.";
        }
        return step;
    }

    if (state.raisedSteps == 0 || state.cleanStreak < kCleanWindowsToLower || recentChange) return step;
    const std::uint32_t floor = nowMs < state.holdUntilMs ? state.holdFloorMs : 0;
    std::uint32_t candidate = 0;
    if (state.raisedSteps != 1) {
        // The last rung below the current buffer wins, so 32 gives 20. With one raise left to
        // undo, or no lower rung, candidate stays 0.
        for (std::uint32_t rung : kLatencyLadderMs) {
            if (rung < currentBufferMs) candidate = rung;
        }
    }
    // As 0 stands for the user's setting and not for a size, it is refused whenever a floor is in
    // force. With a floor of 12, a candidate of 20 passes while 12 and 0 do not.
    if (candidate == 0 ? floor != 0 : candidate <= floor) return step;
    step.changed = true;
    step.targetMs = candidate;
    step.detailMs = candidate;
    if (candidate == 0) {
        step.detailKind = "restored";
        step.text = "Restored your output buffer setting \xE2\x80\x94 the system has been stable for five minutes.";
    } else {
        step.detailKind = "lowered";
        step.text = "Lowered output buffer to " + std::to_string(candidate) +
                    " ms \xE2\x80\x94 the system has been stable for five minutes.";
    }
    return step;
}

}  // namespace kova
