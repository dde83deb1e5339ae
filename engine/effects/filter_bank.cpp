/*
 * Handles configuration changes for a set of biquad chains: it copies the running path aside for a
 * crossfade, clears chosen stages and writes coefficients. The owner decides when, and steps the
 * counter.
 */
#include "engine/effects/filter_bank.h"

#include <algorithm>

namespace kova {

void FilterBank::clearAllState() {
    for (BiquadSection& s : active) s.clearState();
    for (BiquadSection& s : fading) s.clearState();
}

void FilterBank::reset() {
    clearAllState();
    stageCount = 0;
    fadingStageCount = 0;
    counter = 0;
    primedCount = 0;
    // A negative key tells the owner to configure the bank at once, without a crossfade.
    key = -1;
    smoothedFreq = -1.0f;
    lastDesignedFreq = -1.0f;
}

void FilterBank::beginCrossfade(std::uint32_t channels, std::uint32_t length) {
    const std::uint32_t n = std::min(channels, kMaxChannels) * kStages;
    // For 2 channels this copies sections 0 to 11, coefficients and state, so the old path sounds
    // on unbroken.
    std::copy(active.begin(), active.begin() + n, fading.begin());
    fadingStageCount = stageCount;
    counter = length;
}

void FilterBank::clearStagesFrom(std::uint32_t from, std::uint32_t channels) {
    for (std::uint32_t c = 0; c < std::min(channels, kMaxChannels); ++c)
        for (std::uint32_t s = from; s < kStages; ++s) stage(c, s).clearState();
}

void FilterBank::setStage(std::uint32_t s, const BiquadCoeffs& coeffs, std::uint32_t channels) {
    for (std::uint32_t c = 0; c < std::min(channels, kMaxChannels); ++c) stage(c, s).coeffs = coeffs;
}

bool FilterBank::stateFinite(std::uint32_t channels) const {
    const std::size_t n = static_cast<std::size_t>(std::min(channels, kMaxChannels)) * kStages;
    for (std::size_t i = 0; i < n; ++i)
        if (!active[i].stateFinite() || !fading[i].stateFinite()) return false;
    return true;
}

}  // namespace kova
