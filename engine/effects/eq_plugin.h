// The built-in eight-band parametric equaliser ("eq"): an input gain, eight bands of one
// biquad each and an output gain. Bands smooth their inputs every 16 frames, crossfade for
// 10 ms when their type changes, and can act on the mid or the side signal only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "engine/effects/dsp/biquad.h"
#include "engine/effects/plugin_base.h"

namespace kova {

class PluginRegistry;

enum class EqBandType : std::int32_t {
    Off = 0,
    Bell = 1,
    LowShelf = 2,
    HighShelf = 3,
    HighPass = 4,
    LowPass = 5,
    Notch = 6,
    BandPass = 7,
};

enum class EqChannelMode : std::int32_t { Stereo = 0, Mid = 1, Side = 2 };

struct EqBand {
    static constexpr std::uint32_t kMaxChannels = 10;
    static constexpr std::int32_t kNoneDesigned = -999;

    PluginParam type;
    PluginParam freq;
    PluginParam gain;
    PluginParam q;
    PluginParam mode;
    std::array<BiquadSection, kMaxChannels> active{};
    // What the audio loop applies now.
    std::int32_t effectiveType = 0;
    std::int32_t effectiveMode = 0;
    // What the active sections were last designed for.
    std::int32_t computedType = kNoneDesigned;
    std::int32_t computedMode = kNoneDesigned;
    float lastFreq = -1.0f;
    float lastGain = 0.0f;
    float lastQ = -1.0f;
    float smoothedFreq = -1.0f;  // negative until the first design
    float smoothedGain = 0.0f;
    float smoothedQ = -1.0f;
    // The previous response while a type change crossfades.
    std::array<BiquadSection, kMaxChannels> fading{};
    std::int32_t fadingType = 0;
    std::int32_t fadingMode = 0;
    std::uint32_t fadeCounter = 0;  // samples left

    void clearActiveState();
    void clearAllState();
};

class EQPlugin : public PluginBase {
public:
    static constexpr std::uint32_t kNumBands = 8;
    static constexpr std::uint32_t kNumParameters = 2 + 5 * kNumBands;
    static constexpr std::uint32_t kNumPresets = 6;
    static constexpr std::uint32_t kMaxChannels = EqBand::kMaxChannels;

    EQPlugin();

    const char* typeId() const override { return "eq"; }
    bool keepsStateWhenPreparedAlike() const override { return true; }
    const char* displayName() const override { return "KOVA EQ-8"; }
    const char* category() const override { return "EQ"; }

    std::uint32_t numParameters() const override { return kNumParameters; }
    // Index 0 input gain, 1 output gain, 2 + 5 b + k field k of band b; any larger index
    // answers one shared empty record.
    const PluginParam* parameter(std::uint32_t index) const override;
    PluginParam* parameter(std::uint32_t index) override;

    std::uint32_t numPresets() const override { return kNumPresets; }
    const char* presetName(std::uint32_t index) const override;
    bool loadPreset(std::uint32_t index) override;

    // Registers "eq" unless the registry has it already.
    static void registerSelf(PluginRegistry& registry);

    // Read-only views for tests and diagnostics.
    const EqBand& band(std::uint32_t index) const { return bands_[index]; }
    std::uint32_t crossfadeSamples() const { return crossfadeSamples_; }
    float gainSmoothing() const { return gainSmoothing_; }
    float bandSmoothing() const { return bandSmoothing_; }

protected:
    bool preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) override;
    void processPlugin(AudioBlock& out, const AudioBlock& in) override;
    void releasePlugin() override;

private:
    void updateBand(EqBand& band);
    void processMonoFrame(const float* in, float* out, float gIn, float gOut);
    void processMultiFrame(const float* in, float* out, std::uint32_t channelCount, float gIn, float gOut);

    PluginParam inputGain_;
    PluginParam outputGain_;
    std::array<EqBand, kNumBands> bands_;
    float currentInputGain_ = 1.0f;
    float currentOutputGain_ = 1.0f;
    float gainSmoothing_ = 0.0f;
    float bandSmoothing_ = 1.0f;
    std::uint32_t crossfadeSamples_ = 480;
    std::uint32_t preparedChannels_ = 0;
    std::uint32_t rate_ = 48000;
    bool prepared_ = false;
    std::uint32_t preparedBlock_ = 0;
};

std::unique_ptr<PluginBase> makeEqPlugin();

}  // namespace kova
