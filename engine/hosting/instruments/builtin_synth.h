// The built-in synthesiser every MIDI channel starts with: 32 subtractive voices with
// unison, a filter with its envelope, two LFOs and an eight-slot modulation matrix, poly,
// mono and legato modes with glide, 64 parameters, six presets and four meters. Everything
// audible happens inside render, without allocation or locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/hosting/instruments/builtin_synth_params.h"
#include "engine/hosting/instruments/instrument.h"
#include "engine/hosting/instruments/synth_voice.h"

namespace kova::instruments {

// The output stage's soft clip: |x| up to 0.75 passes, above it approaches 1 and never reaches it.
inline float synthSoftClip(float x) {
    const float a = x < 0.0f ? -x : x;
    if (a <= 0.75f) return x;
    const float over = a - 0.75f;
    float y = 0.75f + 0.25f * over / (over + 0.25f);
    if (y >= 1.0f) y = 0.99999994f;  // far above the knee the quotient rounds to 1
    return x < 0.0f ? -y : y;
}

class BuiltinSynth final : public IInstrument {
public:
    static constexpr std::uint32_t kParameterCount = kSynthParameterCount;
    static constexpr std::uint32_t kVoiceCount = 32;
    static constexpr std::uint32_t kChannelCount = 16;
    static constexpr std::uint32_t kHeldNoteCapacity = 32;

    BuiltinSynth();

    void prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t maxBlockFrames) override;
    void reset() override;
    void render(float* out, std::uint32_t frames, const BlockMidiEvent* events, std::uint32_t numEvents) override;

    const char* name() const override { return "Built-in Synth"; }
    const char* typeId() const override { return ""; }

    std::uint32_t numParameters() const override { return kParameterCount; }
    const PluginParam* parameter(std::uint32_t index) const override;
    PluginParam* parameter(std::uint32_t index) override;

    std::uint32_t numPresets() const override { return kSynthPresetCount; }
    const char* presetName(std::uint32_t index) const override;
    bool loadPreset(std::uint32_t index) override;

    std::uint32_t numMeters() const override { return 4; }
    const char* meterName(std::uint32_t index) const override;
    float meterValue(std::uint32_t index) const override;

    std::uint32_t sampleRate() const { return sampleRate_; }
    std::uint32_t channels() const { return channels_; }
    // Inspection for tests; only while render does not run.
    const SynthVoice& voice(std::uint32_t index) const { return voices_[index % kVoiceCount]; }
    const SynthBlockState& blockState() const { return state_; }
    const ChannelControllers& controllers(std::uint32_t channel) const { return controllers_[channel % kChannelCount]; }
    std::uint32_t heldNoteCount() const { return heldCount_; }

private:
    struct HeldNote {
        std::uint8_t note;
        std::uint8_t channel;
        std::uint8_t velocity;
    };

    void resetState();
    void cookParameters();
    void rebuildBlockState();
    void enforceVoiceLimit();
    void renderRange(float* out, std::uint32_t begin, std::uint32_t end);
    void renderSubBlock(float* out, std::uint32_t start, std::uint32_t n);
    void applyEvent(const MidiEvent& event);
    void startPendingVoices();
    void noteOn(std::uint8_t note, std::uint8_t velocity, std::uint8_t channel);
    void noteOff(std::uint8_t note, std::uint8_t channel);
    void controlChange(std::uint8_t controller, std::uint8_t value, std::uint8_t channel);
    void releaseHeldVoices(std::uint8_t channel);
    void releaseOrDefer(SynthVoice& voice) const;
    void pushHeldNote(std::uint8_t note, std::uint8_t channel, std::uint8_t velocity);
    void removeHeldNote(std::uint8_t note, std::uint8_t channel);
    void removeHeldNotesOf(std::uint8_t channel);
    std::uint32_t countActive(bool includeKilling) const;

    PluginParam params_[kParameterCount];
    float cachedValues_[kParameterCount] = {};
    bool blockStateValid_ = false;
    SynthBlockState state_;
    SynthVoice voices_[kVoiceCount];
    ChannelControllers controllers_[kChannelCount];
    HeldNote heldNotes_[kHeldNoteCapacity] = {};
    std::uint32_t heldCount_ = 0;

    std::uint32_t sampleRate_ = 48000;
    std::uint32_t channels_ = 2;
    std::uint64_t noteCounter_ = 0;
    float lastNote_ = 60.0f;
    float currentGain_ = 1.0f;
    bool currentGainInitialised_ = false;
    float peak_ = 0.0f;
    float peakDecay_ = 0.0f;
    float mix_[2 * kSynthSubBlock] = {};

    // Written by the audio thread, read by pipe threads.
    std::atomic<float> activeVoicesMeter_{0.0f};
    std::atomic<float> voiceLimitMeter_{16.0f};
    std::atomic<float> outPeakMeter_{0.0f};
    std::atomic<float> stolenMeter_{0.0f};
};

}  // namespace kova::instruments
