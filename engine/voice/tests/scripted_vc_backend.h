// A voice-conversion backend whose latency, degradation and model loading a test scripts:
// it passes its input through (undelayed) and counts what the effect asks of it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/voice/vc_backend.h"
#include "engine/voice/vc_backend_factory.h"

namespace kova::test {

// The test owns the script and the backend holds a reference to it, so it must outlive the plugin
// under test. Changes take effect on the next call, even between blocks. The latency is merely
// reported: process doesn't delay, which lets a test tell the wet path from the delayed dry one.
struct VcBackendScript {
    std::int32_t latency = 0;
    bool voiceModels = true;
    bool loadSucceeds = true;
    std::atomic<std::uint8_t> degrade{0};
    std::uint32_t silentFrames = 0;  // the next frames it gives are digital silence
    std::uint64_t skipped = 0;
    std::uint32_t recoveries = 0;
    // What the effect did.
    std::vector<std::string> loadedModels;
    int created = 0;
    int released = 0;
    float lastSemitones = 0.0f;
    std::uint32_t lastK = 0;
};

class ScriptedVcBackend final : public VCBackend {
public:
    explicit ScriptedVcBackend(VcBackendScript& s) : script(s) {}
    VCBackendInfo info() const override { return {"Scripted", 48000, 0.0f, false, false, script.voiceModels}; }
    bool wantsMonoInput() const override { return true; }
    std::int32_t latencySamples() const override { return script.latency; }
    bool initialize(const char*) override { return true; }
    bool loadVoiceModel(const char* path) override {
        // The path is recorded before the result is chosen, so a refused load shows up in the list
        // too.
        script.loadedModels.emplace_back(path);
        return script.loadSucceeds;
    }
    bool loadReferenceAudio(const float*, std::uint32_t, std::uint32_t) override { return false; }
    void setPitch(float semitones, float) override { script.lastSemitones = semitones; }
    void setRetrieval(float, float, std::uint32_t k, std::uint32_t) override { script.lastK = k; }
    std::uint32_t process(const float* in, float* out, std::uint32_t frames) override {
        // One channel of samples is moved, as wantsMonoInput asks for; memmove allows in and out
        // to overlap.
        std::memmove(out, in, sizeof(float) * frames);
        // The silence runs across blocks: with 600 silent frames and blocks of 480, the first
        // block is all zeros and the next has zeros in its first 120 samples.
        const std::uint32_t silent = std::min(frames, script.silentFrames);
        std::fill(out, out + silent, 0.0f);
        script.silentFrames -= silent;
        return frames;
    }
    bool isPassthrough() override { return false; }
    std::uint8_t degradeKind() const override { return script.degrade.load(); }
    std::uint64_t skippedChunks() const override { return script.skipped; }
    std::uint32_t recoveryAttempts() const override { return script.recoveries; }
    void reset() override {}
    void release() override { ++script.released; }

private:
    VcBackendScript& script;
};

inline VCBackendFactory scriptedFactory(VcBackendScript& script) {
    // The requested kind is ignored, so a test sees a change of kind through the created and
    // released counts and not through a different class. The script is captured by reference.
    return [&script](std::int32_t) -> std::unique_ptr<VCBackend> {
        ++script.created;
        return std::make_unique<ScriptedVcBackend>(script);
    };
}

}  // namespace kova::test
