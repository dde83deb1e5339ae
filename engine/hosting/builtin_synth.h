// Stand-in for the built-in synthesiser until the real one lands: the full parameter list
// the engine saves and restores (64 records, 40 to 63 empty), the meters, and a single
// sine voice so that a MIDI channel makes sound. No presets, no editor, no state blob.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/hosting/instrument.h"

namespace kova::instruments {

class BuiltinSynth final : public IInstrument {
public:
    static constexpr std::uint32_t kParameterCount = 64;

    BuiltinSynth();

    void prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t maxBlockFrames) override;
    void reset() override;
    void render(float* out, std::uint32_t frames, const BlockMidiEvent* events, std::uint32_t numEvents) override;

    const char* name() const override { return "Built-in Synth"; }
    const char* typeId() const override { return ""; }

    std::uint32_t numParameters() const override { return kParameterCount; }
    const PluginParam* parameter(std::uint32_t index) const override;
    PluginParam* parameter(std::uint32_t index) override;

    std::uint32_t numMeters() const override { return 4; }
    const char* meterName(std::uint32_t index) const override;
    float meterValue(std::uint32_t index) const override;

    std::uint32_t sampleRate() const { return sampleRate_; }
    std::uint32_t channels() const { return channels_; }

private:
    void applyEvent(const MidiEvent& event);
    void renderFrames(float* out, std::uint32_t first, std::uint32_t end);

    PluginParam params_[kParameterCount];
    std::uint32_t sampleRate_ = 48000;
    std::uint32_t channels_ = 2;
    int note_ = -1;  // sounding note, -1 none
    bool sustainDown_ = false;
    bool noteHeldBySustain_ = false;
    float gain_ = 0.0f;
    float targetGain_ = 0.0f;
    float gainStep_ = 0.001f;  // per-frame smoothing factor towards targetGain_
    float phase_ = 0.0f;
    float phaseStep_ = 0.0f;
    std::atomic<float> activeVoices_{0.0f};
    std::atomic<float> outPeak_{0.0f};
};

}  // namespace kova::instruments
