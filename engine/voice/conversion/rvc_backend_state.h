// The state record of the RVC backend: sessions, tuning, resamplers, the worker and recovery
// bookkeeping, and the conversion's working buffers.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/dsp/resampler.h"
#include "engine/effects/nr/onnx_session.h"
#include "engine/voice/pitch/f0_smoothing.h"
#include "engine/voice/retrieval/faiss_ivf_flat.h"
#include "engine/voice/kernels/formant_shifter.h"
#include "engine/voice/kernels/post_filter.h"
#include "engine/voice/pitch/rmvpe_decoder.h"
#include "engine/voice/conversion/rvc_chunk_stream.h"
#include "engine/voice/pitch/yin_pitch_estimator.h"

namespace kova {

// The flags are atomic but the session pointers are not, so a thread may touch a session only once
// a flag tells it that the other side has finished writing.
struct RvcRecoverySlot {
    std::atomic<bool> abandoned{false};
    std::atomic<bool> ready{false};
    std::atomic<bool> finished{false};
    std::unique_ptr<OnnxSession> contentVec, rmvpe, generator;
};

// Indexes RvcBackendState::profile. kRvcResampleIn to kRvcTotal must stay neighbours in this
// order, because logRvcChunkProfile adds stage i to slot kRvcResampleIn + i. kRvcProfileCounters
// sizes the array, so it stays last.
enum RvcProfileCounter : std::uint32_t {
    kRvcVoiced = 0,
    kRvcSilent,
    kRvcResampleIn,
    kRvcContentVec,
    kRvcPitch,
    kRvcGenerator,
    kRvcResampleOut,
    kRvcPost,
    kRvcTotal,
    kRvcCycleTotal,
    kRvcCycleMax,
    kRvcProfileCounters
};

struct RvcBackendState {
    // 200 ms at 48 kHz, which becomes 3200 samples at 16 kHz.
    static constexpr std::uint32_t kChunk = 9600;
    // Past 16 kHz input placed before each chunk: 500 ms, or 25 frames of 320 samples. The
    // generator output dropped for it (kDroppedSamples) must change with it.
    static constexpr std::uint32_t kContext = 8000;
    static constexpr std::uint32_t kWidth = 768;

    std::unique_ptr<OnnxSession> contentVec, rmvpe, generator;
    std::unique_ptr<RmvpeDecoder> rmvpeDecoder;
    // Estimates pitch only when rmvpeDecoder is absent or not usable.
    std::unique_ptr<YinPitchEstimator> yin;
    std::unique_ptr<FaissIvfFlat> index;
    // Written by the render thread, read by the worker mid-chunk.
    std::atomic<float> alpha{0.5f};
    // 0 and 1 both select the nearest-row search; larger values select the top-k search.
    std::atomic<std::uint32_t> k{1};
    std::atomic<std::uint32_t> nprobe{1};
    // At 1 or more the blended features stay as they are; lower values pull unvoiced frames back
    // toward the unblended ones.
    std::atomic<float> protect{0.33f};
    std::atomic<float> semitones{0.0f};
    std::atomic<float> formant{0.0f};
    PostFilter postFilter;
    FormantShifter formantShifter;
    std::unique_ptr<Resampler> resamplerIn, resamplerOut;
    bool inferenceLive = false;
    std::u16string generatorPath;

    std::uint32_t consecutiveFailures = 0;
    std::uint32_t recoveryAttempts = 0;
    bool degraded = false;
    bool recoveryStarted = false;
    std::uint64_t failedAtMs = 0;
    std::uint64_t lastRecoveryMs = 0;
    std::atomic<std::uint8_t> degradeKind{0};
    std::atomic<std::uint32_t> recoveryAttemptsShown{0};
    std::u16string contentVecPath, rmvpePath;
    OnnxProvider contentVecProvider = OnnxProvider::Auto;
    OnnxProvider rmvpeProvider = OnnxProvider::Auto;
    OnnxProvider generatorProvider = OnnxProvider::Auto;

    std::mutex recoveryMutex;
    std::shared_ptr<RvcRecoverySlot> recoverySlot;
    std::thread recoveryThread;

    std::unique_ptr<RvcChunkStream> stream;
    std::thread worker;
    std::atomic<bool> stopRequested{false};
    std::mutex workerMutex;
    std::condition_variable workerWake;
    std::atomic<bool> workPending{false};
    std::vector<float> chunkIn, chunkOut;
    std::atomic<std::uint64_t> skipped{0};
    // Stage slots sum nanoseconds over voiced chunks, so a sum divided by kRvcVoiced is that
    // stage's mean.
    std::array<std::atomic<std::uint64_t>, kRvcProfileCounters> profile{};
    bool profileEach = false;

    // Steady milliseconds for the recovery timeline; tests replace it.
    std::function<std::uint64_t()> clockMs;

    // Conversion working buffers (kept between chunks).
    std::vector<float> context, in16, analysis, cvInput, cvOutput, features, features0, retrieved;
    // Buffers sized through atLeast do not shrink, so size() can exceed what the current chunk
    // uses; loops must go by the chunk's own counts.
    std::vector<float> f0Estimated, f0, padded, generated, out48;
    std::vector<std::int64_t> coarse;
    // Half-precision bit patterns, not integer values.
    std::vector<std::uint16_t> featsHalf, rndHalf, generatedHalf;
    F0Smoother smoother;
    FaissSearchScratch searchScratch;
};

}  // namespace kova
