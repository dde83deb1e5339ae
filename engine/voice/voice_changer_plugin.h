// The built-in effect that changes the voice on a cable: the input, mixed to mono with input
// gain, runs through one voice-conversion backend; the converted signal is mixed with the dry
// signal delayed by the backend's latency, each channel keeping its own difference from mono.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects/plugin_base.h"
#include "engine/voice/vc_backend.h"
#include "engine/voice/vc_backend_factory.h"

namespace kova {

struct VoiceChangerPreset {
    const char* name;
    const char* model;  // null: none
    float pitch, formant, wet, alpha, protect;
    std::uint32_t k, nprobe;
};

// A delay of the dry path by the backend latency; the size is a power of two so that
// wrapping is a mask. A line that a change made longer than the input it holds (`filled`)
// passes the input itself until it holds the delay, then crosses over to the delayed tap
// (`longMix` 0 -> 1 over kDryCrossFrames), so that the dry voice never drops out.
struct DryDelayLine {
    static constexpr std::uint32_t kDryCrossFrames = 480;

    std::vector<float> buffer;
    std::uint32_t size = 1;
    std::uint32_t mask = 0;
    std::uint32_t writePos = 0;
    std::uint32_t delay = 0;
    std::uint32_t latency = 0;
    std::uint32_t filled = 0;  // samples of input the buffer holds, at most size
    float longMix = 1.0f;      // weight of the delayed tap against the input itself

    float step(float x) {
        buffer[writePos] = x;
        const float y = buffer[(size - delay + writePos) & mask];
        writePos = (writePos + 1) & mask;
        if (filled < size) ++filled;
        if (longMix >= 1.0f) return y;
        if (filled > delay) longMix = std::min(longMix + 1.0f / kDryCrossFrames, 1.0f);
        return x + longMix * (y - x);
    }
};

class VoiceChangerPlugin final : public PluginBase {
public:
    static constexpr std::uint32_t kParamCount = 10;
    static constexpr std::uint32_t kPresetCount = 16;
    static constexpr std::uint32_t kMaxDelayedChannels = 8;

    VoiceChangerPlugin();
    // `factory` makes the backend of a kind at prepare; tests hand in their own.
    explicit VoiceChangerPlugin(VCBackendFactory factory);
    ~VoiceChangerPlugin() override;

    const char* typeId() const override { return "voice_changer"; }
    const char* displayName() const override { return "KOVA Voice Changer"; }
    const char* category() const override { return "Voice"; }

    std::uint32_t numParameters() const override { return kParamCount; }
    // Record 0 for an index past the table.
    const PluginParam* parameter(std::uint32_t index) const override;
    PluginParam* parameter(std::uint32_t index) override;

    std::uint32_t numPresets() const override { return kPresetCount; }
    const char* presetName(std::uint32_t index) const override;
    bool loadPreset(std::uint32_t index) override;

    bool isStructuralParameter(const char* paramId) const override;
    bool needsRebuildForChange(const char* paramId, float oldValue, float newValue) const override;

    std::int32_t latencySamples() const override { return static_cast<std::int32_t>(latency); }
    bool carriedItsSound() const override { return carried; }
    bool mayReportLatency() const override { return true; }
    std::uint32_t degradeKind() const override { return backend ? backend->degradeKind() : 0; }

    std::uint32_t numMeters() const override { return 3; }
    const char* meterName(std::uint32_t index) const override;
    float meterValue(std::uint32_t index) const override;

    // The first model root holding "voices\<name>.onnx" as a regular file, as UTF-8; empty
    // when none does or the name is null or empty.
    static std::string findVoiceModel(const char* name);

    static const VoiceChangerPreset* presets();

    // Read by tests and telemetry.
    const std::string& pendingVoiceModel() const { return pendingModelPath; }
    const std::string& currentVoiceModel() const { return currentModelPath; }
    std::int32_t currentBackendKind() const { return backendKind; }
    const VCBackend* currentBackend() const { return backend.get(); }
    std::uint32_t delayedChannels() const { return channelCount; }
    // The weight of the wet path against the dry one, 0 while a new wet path warms up.
    float wetFadeWeight() const { return wetFade; }
    const std::vector<DryDelayLine>& dryDelayLines() const { return dryDelays; }
    float smoothingCoefficient() const { return smoothing; }

protected:
    bool preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount_, std::uint32_t rate) override;
    void processPlugin(AudioBlock& out, const AudioBlock& in) override;
    void releasePlugin() override;

private:
    // True when it made a new backend.
    bool selectBackend(std::int32_t kind);
    void rebuildDryDelays(std::uint32_t lineCount, bool continuing);
    float loadParamValueAt(std::uint32_t index);

    VCBackendFactory factory;
    PluginParam params[kParamCount];
    std::unique_ptr<VCBackend> backend;
    std::int32_t backendKind = -1;
    std::string currentModelPath;
    std::string pendingModelPath;
    std::vector<float> monoIn;
    std::vector<float> wetOut;
    std::vector<DryDelayLine> dryDelays;
    std::uint32_t channelCount = 0;
    std::uint32_t latency = 0;
    float smoothing = 0.0f;
    float inputGain = 1.0f;
    float outputGain = 1.0f;
    float wet = 1.0f;
    float enable = 1.0f;
    // After the first prepare, a change keeps the sound going: the dry lines keep what they
    // hold and, while the voice sounds, a new wet path waits out its latency (`wetHold`
    // samples) and then fades in over the dry signal (`wetFade`, 0 -> 1).
    bool preparedOnce = false;
    bool linesStale = false;  // released: the lines missed what played meanwhile
    std::uint32_t wetHold = 0;
    std::uint32_t wetQuiet = 0;  // then at most this long while it still gives exact zeros
    float wetFade = 1.0f;
    bool lastBlockSounded = false;  // render thread: the last block's input was not digital silence
    bool carried = false;           // the last prepare kept the lines and the wet path as they were
};

}  // namespace kova
