// The interface through which the voice changer drives a voice-conversion engine: one mono
// float stream in blocks, the same number of converted samples out.
#pragma once

#include <cstdint>

namespace kova {

struct VCBackendInfo {
    const char* name = "";
    std::uint32_t sampleRate = 0;  // the backend's internal rate
    float figure = 0.0f;           // informational only
    bool neural = false;
    bool referenceAudio = false;  // accepts loadReferenceAudio
    bool voiceModels = false;     // accepts loadVoiceModel; the only field the effect reads
};

// The value of the "backend" parameter, rounded.
enum class VCBackendKind : std::int32_t {
    PitchShift = 0,
    Rvc = 1,
    ZeroShot = 2,
};

class VCBackend {
public:
    virtual ~VCBackend() = default;
    virtual VCBackendInfo info() const = 0;
    // True: the caller mixes all channels to one stream and calls process once per block.
    virtual bool wantsMonoInput() const = 0;
    virtual std::int32_t latencySamples() const = 0;
    virtual bool initialize(const char* voiceModelPath) = 0;
    virtual bool loadVoiceModel(const char* path) = 0;
    virtual bool loadReferenceAudio(const float* samples, std::uint32_t frames, std::uint32_t sampleRate) = 0;
    // Render thread, every block.
    virtual void setPitch(float semitones, float formant) = 0;
    virtual void setRetrieval(float alpha, float protect, std::uint32_t k, std::uint32_t nprobe) = 0;
    virtual std::uint32_t process(const float* in, float* out, std::uint32_t frames) = 0;
    // Latches the pass-through decision for the current tuning; once per prepare.
    virtual bool isPassthrough() = 0;
    // 0 healthy; 2 means conversion failed. Any thread.
    virtual std::uint8_t degradeKind() const = 0;
    virtual std::uint64_t skippedChunks() const = 0;
    virtual std::uint32_t recoveryAttempts() const = 0;
    virtual void reset() = 0;
    // Frees models and buffers; initialize may follow again.
    virtual void release() = 0;
};

}  // namespace kova
