// The built-in clean-up filter ("filter"): a Butterworth low cut and high cut of selectable
// slope, a hum remover of up to six notches on the harmonics of 50 or 60 Hz, and an output
// gain. Each stage is a FilterBank that crossfades for 10 ms on a configuration change;
// cut frequencies glide instead.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "engine/effects/filter_bank.h"
#include "engine/effects/plugin_base.h"

namespace kova {

class PluginRegistry;

class FilterPlugin : public PluginBase {
public:
    static constexpr std::uint32_t kNumParameters = 7;
    static constexpr std::uint32_t kNumPresets = 6;
    static constexpr std::uint32_t kMaxChannels = FilterBank::kMaxChannels;

    FilterPlugin();

    const char* typeId() const override { return "filter"; }
    bool keepsStateWhenPreparedAlike() const override { return true; }
    const char* displayName() const override { return "KOVA Filter"; }
    const char* category() const override { return "EQ"; }

    std::uint32_t numParameters() const override { return kNumParameters; }
    // An index of 7 or more answers the first record ("low_cut").
    const PluginParam* parameter(std::uint32_t index) const override;
    PluginParam* parameter(std::uint32_t index) override;

    std::uint32_t numPresets() const override { return kNumPresets; }
    const char* presetName(std::uint32_t index) const override;
    bool loadPreset(std::uint32_t index) override;

    // Registers "filter" unless the registry has it already.
    static void registerSelf(PluginRegistry& registry);

    // Read-only views for tests and diagnostics.
    const FilterBank& lowCutBank() const { return lowCut_; }
    const FilterBank& highCutBank() const { return highCut_; }
    const FilterBank& humBank() const { return hum_; }
    std::uint32_t crossfadeSamples() const { return crossfadeSamples_; }
    std::uint32_t preparedChannels() const { return preparedChannels_; }

protected:
    bool preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) override;
    void processPlugin(AudioBlock& out, const AudioBlock& in) override;
    void releasePlugin() override;

private:
    void updateCutBank(FilterBank& bank, bool lowPass, std::int32_t slope, float frequency);
    void updateHumBank(FilterBank& bank, std::int32_t mode, std::int32_t harmonics);

    std::array<PluginParam, kNumParameters> params_;
    FilterBank lowCut_;
    FilterBank highCut_;
    FilterBank hum_;
    float paramSmoothing_ = 0.0f;
    float currentGain_ = 1.0f;
    float gainSmoothing_ = 0.0f;
    std::uint32_t crossfadeSamples_ = 480;
    std::uint32_t rate_ = 48000;
    std::uint32_t preparedChannels_ = 2;
    bool prepared_ = false;
    std::uint32_t preparedBlock_ = 0;
};

std::unique_ptr<PluginBase> makeFilterPlugin();

}  // namespace kova
