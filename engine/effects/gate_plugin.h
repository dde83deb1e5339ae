// The built-in noise gate for voice ("gate"): a linked detector behind a sidechain high-pass,
// a closed/open/hold state machine with hysteresis, a raised-cosine opening ramp and an
// exponential closing slope of the full range per release time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "engine/effects/dsp/biquad.h"
#include "engine/effects/dynamics_support.h"
#include "engine/effects/plugin_base.h"

namespace kova {

class PluginRegistry;

enum class GateState : std::uint8_t { Closed = 0, Open = 1, Hold = 2 };

class GatePlugin : public PluginBase {
public:
    static constexpr std::uint32_t kNumParameters = 7;
    static constexpr std::uint32_t kNumPresets = 6;
    static constexpr std::uint32_t kMaxChannels = DynamicsFormat::kMaxChannels;

    GatePlugin();

    const char* typeId() const override { return "gate"; }
    bool keepsStateWhenPreparedAlike() const override { return true; }
    const char* displayName() const override { return "KOVA Gate"; }
    const char* category() const override { return "Noise"; }

    std::uint32_t numParameters() const override { return kNumParameters; }
    // An index of 7 or more answers the first record ("threshold").
    const PluginParam* parameter(std::uint32_t index) const override;
    PluginParam* parameter(std::uint32_t index) override;

    std::uint32_t numPresets() const override { return kNumPresets; }
    const char* presetName(std::uint32_t index) const override;
    bool loadPreset(std::uint32_t index) override;

    // 0 "grDb", 1 "detDb"; any other index reads detDb under the empty name.
    std::uint32_t numMeters() const override { return 2; }
    const char* meterName(std::uint32_t index) const override;
    float meterValue(std::uint32_t index) const override;

    // Registers "gate" unless the registry has it already.
    static void registerSelf(PluginRegistry& registry);

    // Read-only views for tests and diagnostics.
    float envelopeAttackCoeff() const { return envAttack_; }
    float envelopeReleaseCoeff() const { return envRelease_; }
    GateState state() const { return state_; }
    float gain() const { return gain_; }
    float envelope() const { return envelope_; }
    std::int32_t holdLength() const { return holdLength_; }
    std::uint32_t preparedChannels() const { return format_.channels; }

protected:
    bool preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) override;
    void processPlugin(AudioBlock& out, const AudioBlock& in) override;
    void releasePlugin() override;
    void resetState() override;
    void resetMeters() override;

private:
    void updateCoefficients();
    // The gain after one sample towards target `t`.
    float stepGain(float g, float t);

    std::array<PluginParam, kNumParameters> params_;
    std::array<BiquadSection, kMaxChannels> sidechain_{};
    float envelope_ = 0.0f;
    float envAttack_ = 0.0f;
    float envRelease_ = 0.0f;
    GateState state_ = GateState::Closed;
    std::uint32_t holdCounter_ = 0;
    float gain_ = -1.0f;  // negative: not set, the next sample starts from the floor
    float rampStart_ = 0.0f;
    float rampTarget_ = -1.0f;  // negative: no ramp running
    float rampPhase_ = 0.0f;
    float rampStep_ = 0.0f;
    float attackStepBase_ = 1.0f;
    float depth_ = 0.0f;
    float releaseMultiplier_ = 1.0f;
    float floorGain_ = 1.0f;
    float openThreshold_ = 1.0f;
    float closeThreshold_ = 1.0f;
    std::int32_t holdLength_ = 0;
    float cachedThreshold_ = 1e9f;
    float cachedRange_ = -1.0f;
    float cachedAttack_ = -1.0f;
    float cachedHold_ = -1.0f;
    float cachedRelease_ = -1.0f;
    float cachedHysteresis_ = -1.0f;
    float cachedSidechain_ = -1.0f;
    bool prepared_ = false;
    DynamicsFormat format_;
    MeterValue grDb_{0.0f};
    MeterValue detDb_{-96.0f};
};

std::unique_ptr<PluginBase> makeGatePlugin();

}  // namespace kova
