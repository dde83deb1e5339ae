// The built-in de-esser ("de_esser"): compares the level of a fourth-order high-passed copy
// of the signal with the full-band level, and turns the highs down with a dynamic high shelf
// ("Split Band") or the whole signal ("Wideband"); "Listen" plays the detector's signal.
// Mode and listen changes crossfade; frequency, threshold and range glide.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "engine/effects/dsp/biquad.h"
#include "engine/effects/dynamics_support.h"
#include "engine/effects/plugin_base.h"

namespace kova {

class PluginRegistry;

// One channel's detector band: two high-pass sections in series.
struct SibilanceBand {
    std::array<BiquadSection, 2> sections{};
    float rate = 48000.0f;
    float frequency = 1000.0f;  // what the sections were designed for

    float process(float x) { return sections[1].process(sections[0].process(x)); }
    void clearState();
};

// Designs both sections at `frequency` (kept within 20 Hz .. 0.45 x rate); states stay.
void designSibilanceBand(SibilanceBand& band, float frequency);

// The two state values of one state-variable shelf section.
struct ShelfState {
    float s1 = 0.0f;
    float s2 = 0.0f;
};

class DeEsserPlugin : public PluginBase {
public:
    static constexpr std::uint32_t kNumParameters = 7;
    static constexpr std::uint32_t kNumPresets = 6;
    static constexpr std::uint32_t kMaxChannels = DynamicsFormat::kMaxChannels;

    struct MixWeights {
        float shelf = 1.0f;     // split band
        float wideband = 0.0f;  // broadband gain
        float listen = 0.0f;    // the detector's signal
    };

    DeEsserPlugin();

    const char* typeId() const override { return "de_esser"; }
    bool keepsStateWhenPreparedAlike() const override { return true; }
    const char* displayName() const override { return "KOVA De-Esser"; }
    const char* category() const override { return "Dynamics"; }

    std::uint32_t numParameters() const override { return kNumParameters; }
    // An index of 7 or more answers the first record ("frequency").
    const PluginParam* parameter(std::uint32_t index) const override;
    PluginParam* parameter(std::uint32_t index) override;

    std::uint32_t numPresets() const override { return kNumPresets; }
    const char* presetName(std::uint32_t index) const override;
    // Sets every value but "listen" from the table, then turns listen off.
    bool loadPreset(std::uint32_t index) override;

    // 0 "grDb", 1 "bandDb"; any other index reads the band level under the empty name.
    std::uint32_t numMeters() const override { return 2; }
    const char* meterName(std::uint32_t index) const override;
    float meterValue(std::uint32_t index) const override;

    // Registers "de_esser" unless the registry has it already.
    static void registerSelf(PluginRegistry& registry);

    // Read-only views for tests and diagnostics.
    const MixWeights& mixWeights() const { return mix_; }
    float smoothedFrequencyLog2() const { return freqSmoothed_; }
    const SibilanceBand& band(std::uint32_t channel) const { return bands_[channel]; }
    float frequencyStepCoeff() const { return freqStepCoeff_; }
    bool thresholdGliding() const { return thresholdGliding_; }
    std::uint32_t preparedChannels() const { return format_.channels; }

protected:
    bool preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) override;
    void processPlugin(AudioBlock& out, const AudioBlock& in) override;
    void releasePlugin() override;
    void resetState() override;
    void resetMeters() override;

private:
    void updateTargets();
    void applyFrequency();
    void clearFilters(std::uint32_t channelCount);
    // Gain for the frame from the envelopes; raises the block's ratio and reduction.
    float frameGain(float& largestRatio, bool& ratioMeasured, float& largestReduction) const;

    std::array<PluginParam, kNumParameters> params_;
    std::array<SibilanceBand, kMaxChannels> bands_{};
    std::array<std::array<ShelfState, 2>, kMaxChannels> shelves_{};
    float shelfA1_ = 0.0f;
    float shelfA2_ = 0.0f;
    float shelfA3_ = 0.0f;
    float bandEnv_ = 0.0f;
    float fullEnv_ = 0.0f;
    TimedCoeff attack_;
    TimedCoeff release_;
    float fullReleaseCoeff_ = 0.0f;
    float thresholdTarget_ = -12.5f;
    float rangeTarget_ = 8.0f;
    float thresholdSmoothed_ = -12.5f;
    float rangeSmoothed_ = 8.0f;
    bool thresholdGliding_ = false;
    float linearThreshold_ = 1.0f;
    float linearThresholdFrom_ = 1e9f;
    float glideCoeff_ = 0.0f;
    float freqTarget_ = 0.0f;  // log2 Hz
    float freqSmoothed_ = 0.0f;
    bool freqGliding_ = false;
    bool firstBlock_ = true;
    std::uint32_t stepCounter_ = 0;
    float freqStepCoeff_ = 0.0f;
    bool wideband_ = false;
    bool listen_ = false;
    MixWeights mix_;
    bool prepared_ = false;
    DynamicsFormat format_;
    MeterValue grDb_{0.0f};
    MeterValue bandDb_{-96.0f};
};

std::unique_ptr<PluginBase> makeDeEsserPlugin();

}  // namespace kova
