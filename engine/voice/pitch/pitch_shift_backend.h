// A real-time pitch shifter on a 4096-sample delay line: the read tap runs at the pitch ratio
// and jumps back to 2048 behind the writer, with an equal-power crossfade, whenever it comes
// within 512 samples of it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/voice/vc_backend.h"

namespace kova {

// A backend without a model: loading one succeeds without looking at the path, and retrieval
// settings are dropped. The state has no locks or atomics, so calls that change it must not
// overlap process() on another thread.
class PitchShiftBackend final : public VCBackend {
public:
    static constexpr std::uint32_t kRingSize = 4096;
    // Works as a wrap only while kRingSize is a power of two: (4095 + 1) & 4095 is 0.
    static constexpr std::uint32_t kRingMask = kRingSize - 1;
    // Half the ring leaves 1536 samples to either jump limit; at ratio 2 the gap closes by one
    // sample per step.
    static constexpr float kTapDistance = 2048.0f;
    static constexpr float kNearWriter = 512.0f;
    static constexpr std::uint32_t kFadeLength = 256;

    PitchShiftBackend() = default;
    ~PitchShiftBackend() override { release(); }

    VCBackendInfo info() const override { return {"PitchShift", 48000, 5.0f, false, false, false}; }
    bool wantsMonoInput() const override { return true; }
    // 2048 is the tap's distance just after a jump; the real delay drifts between jumps.
    std::int32_t latencySamples() const override { return passthrough ? 0 : 2048; }
    bool initialize(const char* voiceModelPath) override;
    bool loadVoiceModel(const char* path) override {
        (void)path;
        return true;
    }
    bool loadReferenceAudio(const float* samples, std::uint32_t frames, std::uint32_t rate) override {
        (void)samples;
        (void)frames;
        (void)rate;
        return false;
    }
    void setPitch(float newSemitones, float newFormant) override;
    void setRetrieval(float alpha, float protect, std::uint32_t k, std::uint32_t nprobe) override {
        (void)alpha;
        (void)protect;
        (void)k;
        (void)nprobe;
    }
    std::uint32_t process(const float* in, float* out, std::uint32_t frames) override;
    bool isPassthrough() override;
    std::uint8_t degradeKind() const override { return 0; }
    std::uint64_t skippedChunks() const override { return 0; }
    std::uint32_t recoveryAttempts() const override { return 0; }
    void reset() override;
    void release() override;

    // Read by tests.
    float currentRatio() const { return ratio; }
    bool isFading() const { return fading; }

private:
    float tap(float position) const;

    float semitones = 0.0f;
    // Cached by isPassthrough(), not by setPitch(); true matches the initial shift of 0.
    bool passthrough = true;
    float formant = 0.0f;  // stored, not used
    float ratio = 1.0f;
    std::uint32_t sampleRate = 48000;
    std::vector<float> ring;
    // The next cell to write, which also holds the oldest sample.
    std::uint32_t writePos = 0;
    // Kept within [0, 4096), where a float still resolves at least 1/4096 of a sample.
    float readPos = 0.0f;
    // The outgoing tap; meaningful only while fading.
    float fadeFrom = 0.0f;
    std::uint32_t fadeIndex = 0;
    bool fading = false;
    bool initialized = false;
};

}  // namespace kova
