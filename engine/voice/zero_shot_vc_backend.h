// The zero-shot voice-conversion placeholder: accepts models and reference audio, says so in
// the log, and passes its input through until the real pipeline exists.
#pragma once

#include "engine/voice/vc_backend.h"

namespace kova {

class ZeroShotVcBackend final : public VCBackend {
public:
    VCBackendInfo info() const override { return {"Zero-Shot VC (scaffold)", 16000, 260.0f, true, true, true}; }
    bool wantsMonoInput() const override { return true; }
    // Zero because `process` returns each sample in the call that brought it; a dry path aligned
    // by this value needs no delay.
    std::int32_t latencySamples() const override { return 0; }
    bool initialize(const char* voiceModelPath) override;
    bool loadVoiceModel(const char* path) override;
    bool loadReferenceAudio(const float* samples, std::uint32_t frames, std::uint32_t sampleRate) override;
    // Both values are only stored; the output is the same whatever they are.
    void setPitch(float newSemitones, float newFormant) override {
        semitones = newSemitones;
        formant = newFormant;
    }
    // Accepts any values, as there is no retrieval step to apply them to.
    void setRetrieval(float alpha, float protect, std::uint32_t k, std::uint32_t nprobe) override {
        (void)alpha;
        (void)protect;
        (void)k;
        (void)nprobe;
    }
    std::uint32_t process(const float* in, float* out, std::uint32_t frames) override;
    // Constant, since `process` never alters a sample. This has to change together with `process`.
    bool isPassthrough() override { return true; }
    std::uint8_t degradeKind() const override { return 0; }
    std::uint64_t skippedChunks() const override { return 0; }
    std::uint32_t recoveryAttempts() const override { return 0; }
    // No audio is held between calls, so there is nothing to clear here or free in `release`.
    void reset() override {}
    void release() override {}

private:
    float semitones = 0.0f;
    float formant = 0.0f;
};

}  // namespace kova
