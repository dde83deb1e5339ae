// Sums up to 16 input blocks, one gain per input, ramping every gain change over 20 ms
// so that changes never click.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/graph/audio_node.h"

namespace kova {

class MixerNode final : public AudioNode {
public:
    static constexpr std::uint32_t kMaxInputs = 16;
    static constexpr float kMaxGain = 16.0f;

    // The first min(inputCount, 16) gains start at initialGain, the rest at 0.
    MixerNode(std::uint32_t inputCount, float initialGain);

    bool prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) override;
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) override;
    const char* name() const override { return "Mixer"; }
    std::uint32_t numInputs() const override { return inputCount_; }
    void appendResidentRegions(std::vector<ResidentRegion>& regions) const override;

    // Render thread, between periods: the target gain of one input (ignored beyond 16).
    void setGain(std::uint32_t input, float gain) {
        if (input < kMaxInputs) gains_[input] = gain;
    }
    float gain(std::uint32_t input) const { return input < kMaxInputs ? gains_[input] : 0.0f; }
    // The gain the ramp has reached.
    float currentGain(std::uint32_t input) const { return input < kMaxInputs ? ramps_[input].current : 0.0f; }
    std::uint32_t rampFrames() const { return rampFrames_; }

private:
    struct Ramp {
        float current = 0.0f;
        float target = 0.0f;
        float step = 0.0f;
        std::uint32_t remaining = 0;
    };

    std::uint32_t inputCount_;
    float gains_[kMaxInputs] = {};
    Ramp ramps_[kMaxInputs] = {};
    std::uint32_t rampFrames_ = 960;
    bool resetRamps_ = true;
    std::uint32_t channels_ = 0;
};

}  // namespace kova
