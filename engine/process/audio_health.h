// Five-second audio-health windows: a message for the user and, with adaptation on,
// a proposal to move the output buffer along a fixed ladder.
#pragma once

#include <cstdint>
#include <string>

namespace kova {

// Output buffer sizes the adaptation moves between, in milliseconds.
inline constexpr std::uint32_t kLatencyLadderMs[] = {12, 20, 32, 48};

struct AudioHealthWindow {
    std::uint32_t lateWakes = 0;
    double worstLateUs = 0.0;
    std::uint32_t callbackOverruns = 0;
    double worstOverrunUs = 0.0;
    std::uint32_t starves = 0;
    std::uint32_t steps = 0;
    double minHeadroom = -1.0;  // fraction of the output buffer; negative when unknown
    std::uint32_t audioThreadStallMs = 0;
};

struct AdaptiveLatencyStep {
    bool changed = false;
    std::uint32_t targetMs = 0;  // 0 = back to the user's own setting
    bool raised = false;
    std::uint8_t stress = 0;
    std::string text;
    const char* detailKind = "none";
    double detailMs = 0.0;
    std::uint32_t headroomPct = 0;
    std::uint32_t stallMs = 0;
};

struct AudioHealthAdvice {
    std::uint32_t history = 0;  // bit 0 = newest window, 1 = bad
    std::uint32_t cleanStreak = 0;
    std::uint32_t raisedSteps = 0;
    std::uint64_t lastChangeMs = 0;
    bool changedOnce = false;
    std::uint32_t holdFloorMs = 0;
    std::uint64_t holdUntilMs = 0;
    std::uint64_t holdMs = 900000;
    std::uint8_t stress = 0;  // 0 none, 1 system, 2 graph
    std::string detail;
    const char* detailKind = "none";
    double detailMs = 0.0;
    std::uint32_t headroomPct = 0;
    std::uint32_t stallMs = 0;

    void reset();
    // Bookkeeping once the caller has applied a changed step; `bufferBeforeMs` is the
    // output buffer the change started from.
    void noteAppliedChange(const AdaptiveLatencyStep& step, std::uint32_t bufferBeforeMs, std::uint64_t nowMs);
};

// `currentBufferMs`: the output stream's buffer in ms, rounded up; `nowMs`: GetTickCount64.
AdaptiveLatencyStep& evaluateAudioHealth(AudioHealthAdvice& state, AdaptiveLatencyStep& step,
                                         const AudioHealthWindow& window, std::uint32_t currentBufferMs,
                                         bool adaptive, std::uint64_t nowMs);

}  // namespace kova
