// The built-in feed-forward compressor ("compressor"): a linked peak envelope, a soft-knee
// gain computer in decibels, manual or automatic makeup and a dry/wet mix. Threshold, ratio
// and knee changes glide per sample so that moving a control never steps the gain.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "engine/effects/dynamics_support.h"
#include "engine/effects/plugin_base.h"

namespace kova {

class PluginRegistry;

// The static curve: the gain change in dB (0 or negative) for envelope `e` against threshold
// `thr` (dB), slope 1/ratio - 1 and knee width `knee` (dB).
float compressorGainChangeDb(float e, float thr, float slope, float knee);

class CompressorPlugin : public PluginBase {
public:
    static constexpr std::uint32_t kNumParameters = 8;
    static constexpr std::uint32_t kNumPresets = 6;

    CompressorPlugin();

    const char* typeId() const override { return "compressor"; }
    bool keepsStateWhenPreparedAlike() const override { return true; }
    const char* displayName() const override { return "KOVA Compressor"; }
    const char* category() const override { return "Dynamics"; }

    std::uint32_t numParameters() const override { return kNumParameters; }
    // An index of 8 or more answers the first record ("threshold").
    const PluginParam* parameter(std::uint32_t index) const override;
    PluginParam* parameter(std::uint32_t index) override;

    std::uint32_t numPresets() const override { return kNumPresets; }
    const char* presetName(std::uint32_t index) const override;
    bool loadPreset(std::uint32_t index) override;

    // One meter, "grDb", under every index.
    std::uint32_t numMeters() const override { return 1; }
    const char* meterName(std::uint32_t index) const override;
    float meterValue(std::uint32_t index) const override;

    // Registers "compressor" unless the registry has it already.
    static void registerSelf(PluginRegistry& registry);

    // Read-only views for tests and diagnostics.
    float attackCoeff() const { return attack_.value; }
    float releaseCoeff() const { return release_.value; }
    float smoothingCoeff() const { return smoothing_; }
    float envelope() const { return envelope_; }
    float targetMakeupGain() const { return targetMakeup_; }
    float currentMakeupGain() const { return currentMakeup_; }
    bool smoothing() const { return smoothingOn_; }
    std::uint32_t preparedChannels() const { return format_.channels; }

protected:
    bool preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) override;
    void processPlugin(AudioBlock& out, const AudioBlock& in) override;
    void releasePlugin() override;
    void resetState() override;
    void resetMeters() override;

private:
    void updateTargets();

    std::array<PluginParam, kNumParameters> params_;
    float envelope_ = 0.0f;
    TimedCoeff attack_;
    TimedCoeff release_;
    float threshold_ = -20.0f;
    float slope_ = 0.0f;
    float knee_ = 0.0f;
    float targetThreshold_ = -20.0f;
    float targetSlope_ = 0.0f;
    float targetKnee_ = 0.0f;
    bool smoothingOn_ = false;
    float targetMakeup_ = 1.0f;
    float currentMakeup_ = 1.0f;
    float currentMix_ = 1.0f;
    float smoothing_ = 0.0f;
    float kneeStart_ = 0.0f;  // below this envelope no gain change is possible
    float targetMix_ = 1.0f;
    float cachedThreshold_ = 1e9f;
    float cachedRatio_ = -1.0f;
    float cachedKnee_ = -1.0f;
    float cachedMakeup_ = 1e9f;
    float cachedAutoMakeup_ = -1.0f;
    bool prepared_ = false;
    DynamicsFormat format_;
    MeterValue grDb_{0.0f};
};

std::unique_ptr<PluginBase> makeCompressorPlugin();

}  // namespace kova
