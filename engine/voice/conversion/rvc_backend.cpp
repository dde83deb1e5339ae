/*
 * Owns the life of the voice conversion: finds and opens the models, decides whether inference can
 * run, warms it up, and starts and stops the worker that converts chunks. Everything shared with
 * that worker sits in one state object, so model objects are replaced only after stopWorker(),
 * while the live settings are single atomics. A missing model does not make initialize() fail; the
 * backend then passes the voice through and reports it by degradeKind(). The path through the
 * chunk stream keeps the same reported latency in both cases, by way of the start delay.
 */
#include "engine/voice/conversion/rvc_backend.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <numbers>

#include "engine/process/engine_log.h"
#include "engine/process/model_roots.h"
#include "engine/voice/conversion/rvc_backend_state.h"
#include "engine/voice/conversion/rvc_inference.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"

#ifndef KOVA_RVC_DEFAULT_VOICE
// Written with forward slashes, which defaultVoicePath() turns into backslashes before the path is
// joined to a model root.
#define KOVA_RVC_DEFAULT_VOICE "voices/default.onnx"
#endif

namespace kova {

namespace {

// 19200 frames are 400 ms at 48 kHz, the length of two 200 ms chunks.
constexpr std::uint32_t kPrefill = 19200;
// The converters' fixed hold-back once warm: 46 samples at 16 kHz and 56 at 48 kHz.
constexpr std::uint32_t kConverterHoldBack = 46 * 3 + 56;

bool isRegularFile(const std::u16string& path) {
    const platform::DWORD attributes = platform::GetFileAttributesW(path.c_str());
    return attributes != platform::INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The build's default voice, relative to a model root.
std::u16string defaultVoicePath() {
    std::u16string relative;
    // Each char is widened on its own, so the configured path has to be plain ASCII.
    for (const char* c = KOVA_RVC_DEFAULT_VOICE; *c; ++c) relative.push_back(*c == '/' ? u'\\' : static_cast<char16_t>(*c));
    return relative;
}

bool profileEachRequested() {
    char16_t value[16];
    const platform::DWORD length = platform::GetEnvironmentVariableW(u"KOVA_RVC_PROFILE_EACH", value, 16);
    // The call returns 0 for an unset variable and the needed size for a value that does not fit,
    // so the range check covers both. "1" turns profiling on; "0" and an empty value leave it off.
    return length >= 1 && length <= 7 && value[0] != u'0';
}

// Leaves the result empty when loading fails, so a voice without an index is never paired with the
// index of the voice before it.
void loadIndex(RvcBackendState& s, const std::u16string& indexPath, std::unique_ptr<FaissIvfFlat>& into) {
    auto index = std::make_unique<FaissIvfFlat>();
    if (index->load(indexPath.c_str())) {
        const FaissIvfRecord& r = index->record();
        logNarrow("[RvcBackend] FAISS index loaded: %llu vectors x %u dim, %llu lists\n",
                  static_cast<unsigned long long>(r.ntotal), static_cast<unsigned>(r.d),
                  static_cast<unsigned long long>(r.nlist));
        into = std::move(index);
    } else {
        logNarrow("[RvcBackend] no retrieval index at %ls — running without retrieval\n", indexPath.c_str());
        into.reset();
    }
    (void)s;
}

// The inference searches an index only when its vectors are as wide as ContentVec's features.
bool retrievalRuns(const RvcBackendState& s) { return s.index && s.index->record().d == RvcBackendState::kWidth; }

// Says nothing when there is no index at all, because loadIndex() has already logged that.
void logIndexSkipped(const RvcBackendState& s) {
    if (s.index && !retrievalRuns(s))
        logNarrow("[RvcBackend] retrieval index skipped: its vectors have %u dimensions, ContentVec gives %u\n",
                  static_cast<unsigned>(s.index->record().d), RvcBackendState::kWidth);
}

}  // namespace

RvcBackend::RvcBackend() : impl_(std::make_unique<Impl>()) {
    // A steady clock does not jump when the system time is changed, so intervals taken from it
    // stay meaningful.
    impl_->clockMs = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    };
}

RvcBackend::~RvcBackend() {
    // Release comes first, so the worker is stopped before any recovery is abandoned.
    release();
    abandonRecovery();
}

void RvcBackend::setClockForTesting(std::function<std::uint64_t()> clockMs) { impl_->clockMs = std::move(clockMs); }

// Tries the roots in their given order and takes the first one that holds a regular file. An empty
// result means none did, and callers must check for it before opening.
std::u16string RvcBackend::resolveModelPath(const std::u16string& relative) {
    for (const std::u16string& root : modelRoots()) {
        if (root.empty()) continue;
        std::u16string candidate = joinModelPath(root, relative);
        if (isRegularFile(candidate)) return candidate;
        // Otherwise the backend would pass the voice through with no word of why.
        if (platform::GetFileAttributesW(candidate.c_str()) != platform::INVALID_FILE_ATTRIBUTES)
            logNarrow("[RvcBackend] %ls is a folder, not a model file \xE2\x80\x94 passed over\n", candidate.c_str());
    }
    return {};
}

// Turns both a missing path and a failed load into a null pointer with a log line. No standard
// exception from opening a model gets past this point, so initialize() can carry on with what did
// load.
std::unique_ptr<OnnxSession> RvcBackend::openRvcModel(const std::u16string& path, const char* label) {
    if (path.empty()) {
        logNarrow("[RvcBackend] %s: model path not found in any candidate root\n", label);
        return nullptr;
    }
    try {
        return std::make_unique<OnnxSession>(path.c_str(), OnnxProvider::Auto, 0);
    } catch (const std::exception& error) {
        logNarrow("[RvcBackend] %s: session load failed: %s\n", label, error.what());
    }
    return nullptr;
}

// The index lies beside its model under the same name: voices\default.onnx gives
// voices\default.index. A path without a dot comes back unchanged.
std::u16string RvcBackend::indexPathFor(const std::u16string& modelPath) {
    const std::size_t dot = modelPath.rfind(u'.');
    if (dot == std::u16string::npos) return modelPath;
    return modelPath.substr(0, dot) + u".index";
}

// May be called again on a running backend: it stops the worker, drops the old sessions and clears
// the failure and recovery counters before loading anew. It returns true even with models missing,
// so callers learn about passthrough from degradeKind() and not from the result.
bool RvcBackend::initialize(const char* voiceModelPath) {
    Impl& s = *impl_;
    stopWorker();
    s.stream.reset();
    s.contentVec.reset();
    // The decoder was given a raw pointer to the RMVPE session, so it goes before the session
    // does.
    s.rmvpeDecoder.reset();
    s.rmvpe.reset();
    s.generator.reset();
    s.inferenceLive = false;
    s.consecutiveFailures = s.recoveryAttempts = 0;
    s.degraded = s.recoveryStarted = false;
    s.failedAtMs = s.lastRecoveryMs = 0;
    s.recoveryAttemptsShown = 0;
    s.skipped = 0;
    for (auto& counter : s.profile) counter = 0;

    s.profileEach = profileEachRequested();
    if (s.profileEach) logNarrow("[RvcBackend] per-chunk profiling enabled (KOVA_RVC_PROFILE_EACH)\n");

    s.contentVecPath = resolveModelPath(u"contentvec\\contentvec.onnx");
    s.contentVec = openRvcModel(s.contentVecPath, "ContentVec");
    s.rmvpePath = resolveModelPath(u"rmvpe\\rmvpe.onnx");
    s.rmvpe = openRvcModel(s.rmvpePath, "RMVPE");
    if (s.contentVec) s.contentVecProvider = s.contentVec->provider();
    if (s.rmvpe) {
        s.rmvpeProvider = s.rmvpe->provider();
        s.rmvpeDecoder = std::make_unique<RmvpeDecoder>();
        s.rmvpeDecoder->threshold = 0.03f;
        // A failed init drops the session along with the decoder, so later checks of either one
        // agree that RMVPE is absent.
        if (!s.rmvpeDecoder->init(s.rmvpe.get())) {
            logNarrow("[RvcBackend] RMVPE init failed, falling back to YIN\n");
            s.rmvpeDecoder.reset();
            s.rmvpe.reset();
        }
    }
    // Created even when RMVPE is in use, so a pitch source exists in either case and only
    // ContentVec or the generator can keep inference from going live.
    s.yin = std::make_unique<YinPitchEstimator>(16000, 2048, 160, 50.0f, 1100.0f);

    if (voiceModelPath == nullptr || voiceModelPath[0] == '\0') {
        const std::u16string path = resolveModelPath(defaultVoicePath());
        if (path.empty())
            logNarrow("[RvcBackend] no default voice: %ls is not a model file in any model root\n",
                      defaultVoicePath().c_str());
        if (!path.empty()) {
            try {
                s.generator = std::make_unique<OnnxSession>(path.c_str(), OnnxProvider::Auto, 0);
                s.generatorProvider = s.generator->provider();
                s.generatorPath = path;
                logNarrow("[RvcBackend] auto-loaded default voice: %ls\n", path.c_str());
            } catch (const std::exception& error) {
                logNarrow("[RvcBackend] default voice load failed: %s\n", error.what());
            }
        }
    } else {
        // The result is not needed here: a failed load leaves the generator empty and the liveness
        // test below catches it. The stream is still null at this point, so the call skips its
        // settling step.
        loadVoiceModel(voiceModelPath);
    }

    s.index.reset();
    if (!s.generatorPath.empty()) loadIndex(s, indexPathFor(s.generatorPath), s.index);

    for (auto* resampler : {&s.resamplerIn, &s.resamplerOut})
        if (!*resampler) *resampler = std::make_unique<Resampler>();
    // Audio enters at 48 kHz and is analysed at 16 kHz; the generator's output is at 40 kHz. A 200
    // ms chunk is thus 9600 samples in, 3200 for analysis, 8000 from the generator and 9600 out
    // again.
    s.resamplerIn->init(48000, 16000, 1);
    s.resamplerOut->init(40000, 48000, 1);

    s.inferenceLive = s.contentVec && s.generator && (s.rmvpeDecoder || s.yin);
    // 0 stands for live inference and 1 for a missing model.
    s.degradeKind = s.inferenceLive ? 0 : 1;
    if (!s.inferenceLive) {
        logNarrow("[RvcBackend] running in PASSTHROUGH (missing: %s%s%s)\n", s.contentVec ? "" : "contentvec ",
                  (s.rmvpeDecoder || s.yin) ? "" : "pitch ", s.generator ? "" : "generator");
    } else {
        logNarrow("[RvcBackend] inference LIVE — ContentVec + %s + Generator%s\n", s.rmvpeDecoder ? "RMVPE" : "YIN-fallback",
                  retrievalRuns(s) ? " + FAISS retrieval" : "");
        logIndexSkipped(s);
    }

    s.postFilter = PostFilter{};
    s.formantShifter.enabled = true;
    s.formantShifter.shiftSemitones = 0.0f;
    s.formantShifter.reset();
    // Built with a start delay of 0, which the next call replaces. That call does nothing without
    // a stream, so the order matters.
    s.stream = std::make_unique<RvcChunkStream>(RvcBackendState::kChunk, 960, 65536, kPrefill, 0);
    updateStartDelay();
    s.context.assign(RvcBackendState::kContext, 0.0f);

    // The warm-up runs a conversion on the calling thread with the same state the worker uses, so
    // it has to finish before the worker starts.
    if (s.inferenceLive) warmUp();
    startWorker();
    return true;
}

// The wet path trails its input by the reported latency in every state: the stream's start-up
// zeros make up what the formant shifter (and, when converting, the converters) do not.
void RvcBackend::updateStartDelay() {
    Impl& s = *impl_;
    if (!s.stream) return;
    // Passthrough skips the converters, so its delay is 46 x 3 + 56 = 194 frames longer than the
    // live one. The arithmetic is unsigned: kLatency must not be smaller than the sum of the parts
    // taken off, or the delay would wrap to a huge value.
    const std::uint32_t delay = kLatency - FormantShifter::kDelay - (s.inferenceLive ? kConverterHoldBack : 0);
    s.stream->setStartDelay(delay);
}

// Sends one chunk of a quiet 200 Hz tone through the whole conversion, so that the first-run cost
// of the models falls here and not on the first real chunk. Call it only when inference is live,
// since it uses the ContentVec session without a check, and only while the worker is stopped.
void RvcBackend::warmUp() {
    Impl& s = *impl_;
    std::vector<float> tone(RvcBackendState::kChunk), scratch(RvcBackendState::kChunk);
    for (std::uint32_t i = 0; i < RvcBackendState::kChunk; ++i)
        tone[i] = static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * 200.0 * i / 48000.0));
    const bool tensorRt = (s.contentVec && s.contentVec->provider() == OnnxProvider::TensorRT) ||
                          (s.generator && s.generator->provider() == OnnxProvider::TensorRT) ||
                          (s.rmvpe && s.rmvpe->provider() == OnnxProvider::TensorRT);
    if (tensorRt)
        logNarrow("[RvcBackend] building TensorRT engines (this takes several minutes on first run)...\n"
                  "[RvcBackend]   subsequent launches load from trt_cache/ in ~1-2 seconds.\n");
    else
        logNarrow("[RvcBackend] warming up inference graph...\n");
    logNarrow("[RvcBackend]   contentvec provider: %s\n", onnxProviderName(s.contentVec->provider()));
    if (s.generator) logNarrow("[RvcBackend]   generator  provider: %s\n", onnxProviderName(s.generator->provider()));
    if (s.rmvpe) logNarrow("[RvcBackend]   rmvpe      provider: %s\n", onnxProviderName(s.rmvpe->provider()));
    const auto start = std::chrono::steady_clock::now();
    RvcInference::run(s, tone.data(), scratch.data());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    logNarrow("[RvcBackend] warmup complete (%.0f ms)\n", ms);
    // The warm-up is not real audio: its chunk is not counted.
    for (auto& counter : s.profile) counter = 0;
    settleAfterTestTone();
    s.stream->reset();
}

// After a test conversion no trace of the tone may reach the listener: fresh converters with
// their start-up shortfall taken by a chunk of zeros, and cleared context, filter and shifter.
void RvcBackend::settleAfterTestTone() {
    Impl& s = *impl_;
    // One scratch buffer takes the output of both converters in turn; adding the two maxima makes
    // it large enough for either. Its contents are thrown away.
    std::vector<float> zeros(RvcBackendState::kChunk, 0.0f), dropped(s.resamplerIn->maxOutputFrames(RvcBackendState::kChunk) + s.resamplerOut->maxOutputFrames(8000));
    s.resamplerIn->init(48000, 16000, 1);
    s.resamplerOut->init(40000, 48000, 1);
    s.resamplerIn->process(zeros.data(), RvcBackendState::kChunk, dropped.data(), static_cast<std::uint32_t>(dropped.size()));
    // 8000 samples at 40 kHz last 200 ms, the same time as the chunk of zeros given to the input
    // converter.
    s.resamplerOut->process(zeros.data(), 8000, dropped.data(), static_cast<std::uint32_t>(dropped.size()));
    std::fill(s.context.begin(), s.context.end(), 0.0f);
    s.context.resize(RvcBackendState::kContext, 0.0f);
    s.postFilter.reset();
    s.formantShifter.reset();
    if (s.stream) s.stream->dropSplice();
}

// Loads the session and the index into locals while the old voice keeps running, and stops the
// worker only for the swap. A model that fails to open therefore leaves the current voice, its
// index and the worker untouched.
bool RvcBackend::loadVoiceModel(const char* path) {
    Impl& s = *impl_;
    if (path == nullptr || path[0] == '\0') {
        logNarrow("[RvcBackend] loadVoiceModel: empty path\n");
        return false;
    }
    std::u16string wide;
    if (!platform::utf8ToUtf16(path, wide)) {
        logNarrow("[RvcBackend] loadVoiceModel: invalid UTF-8 path\n");
        return false;
    }
    try {
        auto session = std::make_unique<OnnxSession>(wide.c_str(), OnnxProvider::Auto, 0);
        std::unique_ptr<FaissIvfFlat> index;
        loadIndex(s, indexPathFor(wide), index);
        // Remembered so that a call made while no worker runs, such as the one from initialize(),
        // does not start one.
        const bool wasRunning = s.worker.joinable();
        if (wasRunning) stopWorker();
        s.generator = std::move(session);
        s.generatorPath = wide;
        s.index = std::move(index);
        s.generatorProvider = s.generator->provider();
        s.inferenceLive = s.contentVec && s.generator && s.yin;
        s.degradeKind = s.inferenceLive ? 0 : 1;
        // Failures counted against the previous voice must not degrade the new one or use up its
        // recovery attempts.
        s.consecutiveFailures = s.recoveryAttempts = 0;
        s.degraded = s.recoveryStarted = false;
        s.failedAtMs = s.lastRecoveryMs = 0;
        s.recoveryAttemptsShown = 0;
        if (s.stream && s.resamplerIn && s.resamplerOut) {
            settleAfterTestTone();
            // The delay depends on inferenceLive, which this load may just have switched on; a
            // first voice shortens it by 194 frames.
            updateStartDelay();
        }
        if (wasRunning) startWorker();
        logNarrow("[RvcBackend] loaded voice model: %ls%s\n", wide.c_str(),
                  s.inferenceLive ? (retrievalRuns(s) ? " (inference LIVE + FAISS retrieval)" : " (inference LIVE)")
                                  : " (still passthrough)");
        if (s.inferenceLive) logIndexSkipped(s);
        // True means that the voice was loaded, not that it is heard: without ContentVec the
        // backend still passes the input through.
        return true;
    } catch (const std::exception& error) {
        logNarrow("[RvcBackend] loadVoiceModel failed: %s (model %ls)\n", error.what(), wide.c_str());
        return false;
    }
}

// The two values are stored separately with relaxed order, so a reader on another thread may
// briefly see the new pitch with the old formant.
void RvcBackend::setPitch(float semitones, float formant) {
    impl_->semitones.store(semitones, std::memory_order_relaxed);
    impl_->formant.store(formant, std::memory_order_relaxed);
}

// Out-of-range settings are pulled to the nearest limit and not refused: alpha 1.7 becomes 1.0, k
// 0 becomes 1 and nprobe 50 becomes 32. The search can thus rely on at least one neighbour and one
// list.
void RvcBackend::setRetrieval(float alpha, float protect, std::uint32_t k, std::uint32_t nprobe) {
    impl_->alpha.store(std::clamp(alpha, 0.0f, 1.0f), std::memory_order_relaxed);
    impl_->protect.store(std::clamp(protect, 0.0f, 1.0f), std::memory_order_relaxed);
    impl_->k.store(std::clamp<std::uint32_t>(k, 1, 16), std::memory_order_relaxed);
    impl_->nprobe.store(std::clamp<std::uint32_t>(nprobe, 1, 32), std::memory_order_relaxed);
}

std::uint8_t RvcBackend::degradeKind() const { return impl_->degradeKind.load(std::memory_order_relaxed); }
std::uint64_t RvcBackend::skippedChunks() const { return impl_->skipped.load(std::memory_order_relaxed); }
std::uint32_t RvcBackend::recoveryAttempts() const { return impl_->recoveryAttemptsShown.load(std::memory_order_relaxed); }

void RvcBackend::printProfileReport() {
    const Impl& s = *impl_;
    const auto& c = s.profile;
    const std::uint64_t voiced = c[kRvcVoiced], silent = c[kRvcSilent], skipped = s.skipped;
    // Nothing converted and nothing skipped since the last report means no output at all.
    if (voiced + silent + skipped == 0) return;
    // Averages over voiced chunks only and turns nanoseconds into milliseconds: 180000000 over 3
    // voiced chunks gives 60 ms. Without voiced chunks it gives 0 and avoids the division.
    auto mean = [&](std::size_t counter) {
        return voiced ? static_cast<double>(c[counter]) / static_cast<double>(voiced) / 1e6 : 0.0;
    };
    const double total = mean(kRvcTotal), cycle = mean(kRvcCycleTotal);
    // Dividing a time by 2 gives its percentage of the 200 ms budget, so 60 ms prints as 30 %.
    logNarrow("\n[RvcBackend] profile (%llu voiced + %llu silent-gate chunks, %llu skipped):\n"
              "  per-chunk wall budget: %.1f ms  (kChunkSize / sampleRate)\n"
              "  mean inference total : %.2f ms   (%.1f%% of budget)\n"
              "    resample 48->16    : %.2f ms\n"
              "    ContentVec+retriev : %.2f ms\n"
              "    pitch+protect+fp16 : %.2f ms\n"
              "    generator          : %.2f ms\n"
              "    resample 40->48    : %.2f ms\n"
              "    post-fx+loudness   : %.2f ms\n"
              "  mean worker cycle    : %.2f ms   (%.1f%% of budget) [pop->push]\n"
              "  MAX worker cycle     : %.2f ms   (over-budget => output underruns)\n",
              static_cast<unsigned long long>(voiced), static_cast<unsigned long long>(silent),
              static_cast<unsigned long long>(skipped), 200.0, total, total / 2.0, mean(kRvcResampleIn),
              mean(kRvcContentVec), mean(kRvcPitch), mean(kRvcGenerator), mean(kRvcResampleOut), mean(kRvcPost), cycle,
              cycle / 2.0, static_cast<double>(c[kRvcCycleMax]) / 1e6);
    if (s.stream) {
        const RvcChunkStream& st = *s.stream;
        const std::uint64_t startup = st.startupSilence, steady = st.steadyUnderrun, totalUnder = st.underrunTotal;
        // Frames divided by 48 are milliseconds at 48 kHz: 480 frames print as 10 ms.
        logNarrow("  jitter-buffer prebuf : %u frames (%.1f ms @ 48 kHz)\n"
                  "  startup-phase silent : %llu frames (%.1f ms)    [expected 1-time cost]\n"
                  "  steady-state underrun: %llu frames (%.1f ms)    [real underflow — indicates inference > chunk budget]\n"
                  "  total pullAudio u/r  : %llu frames (%.1f ms)    [= startup + steady]\n"
                  "  assembler overruns   : %llu frames   (input ring full; audio-thread pushed faster than worker consumes)\n",
                  static_cast<unsigned>(st.prefill()), st.prefill() / 48.0, static_cast<unsigned long long>(startup),
                  static_cast<double>(startup) / 48.0, static_cast<unsigned long long>(steady), static_cast<double>(steady) / 48.0,
                  static_cast<unsigned long long>(totalUnder), static_cast<double>(totalUnder) / 48.0,
                  static_cast<unsigned long long>(st.overrun.load()));
    }
    logNarrow("\n");
    // Reported once: a later release (the destructor's) has nothing new to say.
    for (auto& counter : impl_->profile) counter = 0;
    impl_->skipped = 0;
}

// The report comes first because it reads counters held by the stream, which is freed below. The
// worker is stopped before anything it uses is destroyed. A second call finds empty pointers and
// cleared counters and has nothing left to free or print, which the destructor relies on.
void RvcBackend::release() {
    Impl& s = *impl_;
    printProfileReport();
    stopWorker();
    s.stream.reset();
    s.generator.reset();
    s.rmvpeDecoder.reset();
    s.rmvpe.reset();
    s.contentVec.reset();
    s.yin.reset();
    for (auto* resampler : {&s.resamplerIn, &s.resamplerOut}) {
        // The pointer is null if initialize() never ran, so the converter is released only when
        // there is one.
        if (*resampler) (*resampler)->release();
        resampler->reset();
    }
    s.inferenceLive = false;
    s.degradeKind = 0;
}

// Clears buffered audio and the context carried between chunks, but keeps the models, settings and
// worker. The stream exists only between initialize() and release(), hence the check.
void RvcBackend::reset() {
    if (impl_->stream) impl_->stream->reset();
    std::fill(impl_->context.begin(), impl_->context.end(), 0.0f);
}

// The caller owns the result and has to call initialize() before any model is loaded.
std::unique_ptr<VCBackend> makeRvcBackend() { return std::make_unique<RvcBackend>(); }

}  // namespace kova
