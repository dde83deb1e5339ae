// One stage of the filter effect: up to six biquads in series per channel that crossfade
// for a fixed length whenever their configuration changes. Spare stages after the ones in
// the signal path can run in the background ("primed"), so that switching them in later
// starts from live filter state instead of from silence.
#pragma once

#include <array>
#include <cstdint>

#include "engine/effects/dsp/biquad.h"

namespace kova {

struct FilterBank {
    static constexpr std::uint32_t kMaxChannels = 10;
    static constexpr std::uint32_t kStages = 6;
    static constexpr std::uint32_t kSections = kMaxChannels * kStages;

    // Stage s of channel c is section kStages * c + s.
    std::array<BiquadSection, kSections> active{};
    std::array<BiquadSection, kSections> fading{};
    std::uint32_t stageCount = 0;        // leading stages in the signal path
    std::uint32_t fadingStageCount = 0;  // stages the fading set runs
    std::int32_t key = -1;               // the configuration; negative when not configured
    std::uint32_t counter = 0;           // crossfade samples left
    float smoothedFreq = -1.0f;
    float lastDesignedFreq = -1.0f;
    std::uint32_t primedCount = 0;  // stages after stageCount that run unheard

    BiquadSection& stage(std::uint32_t channel, std::uint32_t s) { return active[kStages * channel + s]; }

    // Unconfigured with silent state; coefficients stay.
    void reset();
    // Freezes the current path of every channel below `channels` as the fading set.
    void beginCrossfade(std::uint32_t channels, std::uint32_t length);
    // Clears the state of stages `from` .. 5 of every channel below `channels`.
    void clearStagesFrom(std::uint32_t from, std::uint32_t channels);
    // Writes `coeffs` into stage `s` of every channel below `channels`, keeping state.
    void setStage(std::uint32_t s, const BiquadCoeffs& coeffs, std::uint32_t channels);
    void clearAllState();
    // True when every active and fading stage of the channels below `channels` is finite.
    bool stateFinite(std::uint32_t channels) const;

    // One sample of channel `channel`; `fadeLength` is the crossfade length the counter counts
    // down from. The counter itself is stepped by the caller once per frame.
    float run(float x, std::uint32_t channel, float fadeLength) {
        BiquadSection* path = &active[kStages * channel];
        float y = x;
        for (std::uint32_t s = 0; s < stageCount; ++s) y = path[s].process(y);
        float primed = y;
        for (std::uint32_t s = stageCount; s < stageCount + primedCount; ++s) primed = path[s].process(primed);
        if (counter > 0) {
            BiquadSection* old = &fading[kStages * channel];
            float o = x;
            for (std::uint32_t s = 0; s < fadingStageCount; ++s) o = old[s].process(o);
            y = o + (1.0f - static_cast<float>(counter) / fadeLength) * (y - o);
        }
        return y;
    }
};

}  // namespace kova
