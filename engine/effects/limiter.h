// The built-in brick-wall limiter ("limiter"): a chain effect, and with its defaults the
// engine's master limiter.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "engine/effects/limiter_dsp.h"
#include "engine/effects/plugin_base.h"

namespace kova {

class PluginRegistry;

class LimiterPlugin : public PluginBase {
public:
    static constexpr std::uint32_t kNumParameters = 5;
    static constexpr std::uint32_t kNumPresets = 6;

    LimiterPlugin();

    const char* typeId() const override { return "limiter"; }
    const char* displayName() const override { return "KOVA Limiter"; }
    const char* category() const override { return "Dynamics"; }

    std::uint32_t numParameters() const override { return kNumParameters; }
    // An index of 5 or more answers the first record ("ceiling").
    const PluginParam* parameter(std::uint32_t index) const override;
    PluginParam* parameter(std::uint32_t index) override;

    std::uint32_t numPresets() const override { return kNumPresets; }
    const char* presetName(std::uint32_t index) const override;
    bool loadPreset(std::uint32_t index) override;

    // Only "lookahead" resizes the delay lines, which the next graph prepare applies.
    bool isStructuralParameter(const char* paramId) const override;

    std::int32_t latencySamples() const override { return dsp_.latencySamples(); }
    bool mayReportLatency() const override { return true; }
    // Disabled, it stays in the graph: the base crossfades to its latency-aligned dry signal.
    bool leavesGraphWhenDisabled() const override { return false; }

    std::uint32_t numMeters() const override { return 1; }
    const char* meterName(std::uint32_t index) const override;
    float meterValue(std::uint32_t index) const override;

    void setLookahead(std::uint32_t samples) { dsp_.setLookahead(samples); }
    void resetDsp() { dsp_.reset(); }

    // Adds the type to `registry` with a factory of default instances.
    static void registerSelf(PluginRegistry& registry);

protected:
    bool preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) override;
    void processPlugin(AudioBlock& out, const AudioBlock& in) override;
    void releasePlugin() override;
    void resetState() override;
    void resetMeters() override;

private:
    std::array<PluginParam, kNumParameters> params_;
    LimiterDsp dsp_;
};

std::unique_ptr<PluginBase> makeLimiterPlugin();

}  // namespace kova
