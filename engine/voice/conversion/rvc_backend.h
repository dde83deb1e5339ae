// Kind 1 of the voice changer: retrieval-based voice conversion on a worker thread in
// 200 ms chunks, with its models found under the engine's model roots.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/voice/vc_backend.h"

namespace kova {

struct RvcBackendState;
class OnnxSession;

class RvcBackend final : public VCBackend {
public:
    using Impl = RvcBackendState;
    static constexpr std::int32_t kLatency = 28800;

    RvcBackend();
    ~RvcBackend() override;

    VCBackendInfo info() const override { return {"RVC v2", 40000, 120.0f, true, false, true}; }
    bool wantsMonoInput() const override { return true; }
    std::int32_t latencySamples() const override { return kLatency; }
    bool initialize(const char* voiceModelPath) override;
    bool loadVoiceModel(const char* path) override;
    bool loadReferenceAudio(const float*, std::uint32_t, std::uint32_t) override { return false; }
    void setPitch(float semitones, float formant) override;
    void setRetrieval(float alpha, float protect, std::uint32_t k, std::uint32_t nprobe) override;
    std::uint32_t process(const float* in, float* out, std::uint32_t frames) override;
    bool isPassthrough() override { return false; }
    std::uint8_t degradeKind() const override;
    std::uint64_t skippedChunks() const override;
    std::uint32_t recoveryAttempts() const override;
    void reset() override;
    void release() override;

    static std::u16string resolveModelPath(const std::u16string& relative);
    static std::unique_ptr<OnnxSession> openRvcModel(const std::u16string& path, const char* label);
    // The voice model's path with everything from its last "." replaced by ".index".
    static std::u16string indexPathFor(const std::u16string& modelPath);

    // Tests: the state record, and the steady millisecond clock of the recovery timeline.
    Impl& state() { return *impl_; }
    void setClockForTesting(std::function<std::uint64_t()> clockMs);

private:
    void startWorker();
    void stopWorker();
    void abandonRecovery();
    void workerLoop();
    void maybeStartRecovery(std::uint64_t nowMs);
    void applyRecovery();
    void warmUp();
    void settleAfterTestTone();
    void printProfileReport();
    void updateStartDelay();

    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<VCBackend> makeRvcBackend();

}  // namespace kova
