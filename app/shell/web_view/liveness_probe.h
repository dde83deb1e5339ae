// Whether the page's script thread keeps running while the window is shown but covered by
// another application: a probe every 2000 ms, answered by the page's `uiPong`. The probe
// only writes log lines; it never changes whether the page counts as alive.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

namespace kova::shell {

struct StarvationProbeBox {
    bool awaitingPong = false;
    std::int64_t sentAtMs = 0;  // also the probe's identifier
    bool armed = false;
    std::int64_t nextProbeAtMs = 0;
    std::int32_t slowCount = 0;  // saturates at 2
    bool starved = false;
    bool hiddenReported = false;
    std::int32_t logLinesUsed = 0;  // at most 10 for the life of the web view
};

enum class PageVisibility : std::uint8_t { unknown = 0, visible = 1, hidden = 2, prerender = 3 };

struct ProbeOutcome {
    bool starved = false;
    bool responsiveAgain = false;
    bool hiddenWhileShown = false;
    std::int64_t roundTripMs = 0;
    PageVisibility visibility = PageVisibility::unknown;
    bool replied = false;
};

PageVisibility visibilityFromText(const juce::String& text);
ProbeOutcome evaluatePong(StarvationProbeBox& box, std::int64_t roundTripMs, PageVisibility visibility, bool replied);
void logProbeOutcome(const ProbeOutcome& outcome);

// One timer tick; answers the identifier of a probe to send now, if one is due.
std::optional<std::int64_t> probeStep(StarvationProbeBox& box, std::int64_t nowMs, bool eligible);
// The page's answer: [identifier, visibility].
void handleUiPong(StarvationProbeBox* box, const juce::var& arguments, std::int64_t nowMs);

// The high-resolution millisecond counter as a whole number.
std::int64_t probeNowMs();

}  // namespace kova::shell
