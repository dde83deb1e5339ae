// The RVC backend's render-side exchange, inference worker and session recovery.
#include <chrono>
#include <cmath>
#include <exception>
#include <numbers>

#include "engine/core/workers/rvc_recovery_threads.h"
#include "engine/process/engine_log.h"
#include "engine/voice/conversion/rvc_backend.h"
#include "engine/voice/conversion/rvc_backend_state.h"
#include "engine/voice/conversion/rvc_inference.h"

namespace kova {

namespace {

// A converted chunk sets the count back to zero, so this limits the rebuilds of one degraded
// spell, not of the backend's lifetime.
constexpr std::uint32_t kMaxAttempts = 3;
constexpr std::uint64_t kRecoverySpacingMs = 15000;

// Gives null for an empty path, and logs and gives null when the constructor throws, so callers
// only need to test the pointer.
std::unique_ptr<OnnxSession> rebuildSession(const std::u16string& path, const char* label, OnnxProvider provider) {
    if (path.empty()) return nullptr;
    try {
        return std::make_unique<OnnxSession>(path.c_str(), provider, 0);
    } catch (const std::exception& error) {
        logNarrow("[RvcBackend] recovery: %s rebuild failed: %s\n", label, error.what());
    }
    return nullptr;
}

// Holds its own copies of the paths and a share of the slot, so the thread needs nothing from the
// backend and can outlive it once detached.
struct RecoveryJob {
    std::shared_ptr<RvcRecoverySlot> slot;
    std::u16string contentVecPath, rmvpePath, generatorPath;
    OnnxProvider contentVecProvider, rmvpeProvider, generatorProvider;
};

// Builds into locals and publishes only once the required pair exists. The abandoned flag is read
// again before each build, so an abandoned job stops at the next step, not in the middle of one.
// RMVPE may come back null without stopping the job.
void recoveryThreadMain(RecoveryJob job) {
    RvcRecoverySlot& slot = *job.slot;
    std::unique_ptr<OnnxSession> contentVec, rmvpe, generator;
    if (!slot.abandoned) contentVec = rebuildSession(job.contentVecPath, "ContentVec", job.contentVecProvider);
    if (!slot.abandoned && contentVec) rmvpe = rebuildSession(job.rmvpePath, "RMVPE", job.rmvpeProvider);
    if (!slot.abandoned && contentVec) generator = rebuildSession(job.generatorPath, "generator", job.generatorProvider);
    // Both are needed: a failed ContentVec rebuild must not replace the working session.
    if (!slot.abandoned && contentVec && generator) {
        slot.contentVec = std::move(contentVec);
        slot.rmvpe = std::move(rmvpe);
        slot.generator = std::move(generator);
        slot.ready.store(true, std::memory_order_release);
    }
    // Set on failure too, and last: applyRecovery reads nothing else in the slot until it sees
    // this.
    slot.finished.store(true, std::memory_order_release);
    job.slot.reset();
    activeRvcRecoveryThreads.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

// Runs no inference itself: it queues the input, wakes the worker and pulls output from the
// stream. Null pointers or zero frames return 0 and leave out untouched.
std::uint32_t RvcBackend::process(const float* in, float* out, std::uint32_t frames) {
    Impl& s = *impl_;
    if (in == nullptr || out == nullptr || frames == 0) return 0;
    if (!s.stream) {
        std::copy(in, in + frames, out);
        return frames;
    }
    s.stream->pushInput(in, frames);
    // Neither line takes workerMutex, so the caller doesn't wait for the worker here. A notify
    // that falls between the worker's test and its sleep is lost, which the worker's 10 ms
    // deadline makes up for.
    s.workPending.store(true, std::memory_order_release);
    s.workerWake.notify_one();
    s.stream->pull(out, frames);
    return frames;
}

void RvcBackend::startWorker() {
    Impl& s = *impl_;
    if (s.worker.joinable()) return;
    s.stopRequested = false;
    s.workPending = false;
    s.chunkIn.resize(RvcBackendState::kChunk, 0.0f);
    s.chunkOut.resize(RvcBackendState::kChunk, 0.0f);
    s.worker = std::thread([this] { workerLoop(); });
}

// Abandons recovery twice: first so that a running rebuild gives up early, then after the join
// because the worker may have started another before it saw the stop flag.
void RvcBackend::stopWorker() {
    Impl& s = *impl_;
    abandonRecovery();
    if (s.worker.joinable()) {
        s.stopRequested = true;
        {
            std::lock_guard<std::mutex> lock(s.workerMutex);
            s.workPending = true;
            s.workerWake.notify_one();
        }
        // The worker reads the stop flag between batches, not between chunks, so this can wait for
        // the full chunks still queued.
        s.worker.join();
        s.workPending = false;
    }
    abandonRecovery();
    s.stopRequested = false;
}

// Detaches instead of joining, so the caller doesn't wait for a session build in progress.
void RvcBackend::abandonRecovery() {
    Impl& s = *impl_;
    std::lock_guard<std::mutex> lock(s.recoveryMutex);
    if (s.recoverySlot) s.recoverySlot->abandoned = true;
    s.recoverySlot.reset();
    if (s.recoveryThread.joinable()) s.recoveryThread.detach();
}

void RvcBackend::workerLoop() {
    Impl& s = *impl_;
    while (!s.stopRequested) {
        {
            std::unique_lock<std::mutex> lock(s.workerMutex);
            // The timeout also paces recovery: with no audio arriving, the two recovery calls
            // below still get their turn.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
            s.workerWake.wait_until(lock, deadline, [&] { return s.workPending.load() || s.stopRequested.load(); });
            // Cleared before the queue is drained, so input arriving during the drain sets it
            // again and the next wait returns at once.
            s.workPending = false;
        }
        if (s.stopRequested) return;
        if (!s.stream) continue;
        applyRecovery();
        maybeStartRecovery(s.clockMs());
        // Each chunk taken is answered by one chunk pushed, whether converted, silent or passed
        // through, so the delay stays constant.
        while (s.stream->takeChunk(s.chunkIn.data())) {
            const std::uint64_t t0 = RvcChunkProfile::now();
            double sum = 0.0;
            for (float v : s.chunkIn) sum += static_cast<double>(v) * static_cast<double>(v);
            const double rms = std::sqrt(sum / RvcBackendState::kChunk);
            if (s.inferenceLive) {
                const bool ok = RvcInference::run(s, s.chunkIn.data(), s.chunkOut.data());
                if (ok) {
                    s.consecutiveFailures = 0;
                    s.recoveryAttempts = 0;
                    s.recoveryAttemptsShown = 0;
                    s.degraded = false;
                    s.recoveryStarted = false;
                } else {
                    s.skipped.fetch_add(1, std::memory_order_relaxed);
                    std::fill(s.chunkOut.begin(), s.chunkOut.end(), 0.0f);
                    s.formantShifter.process(s.chunkOut.data(), RvcBackendState::kChunk);
                    s.stream->dropSplice();
                    // Saturates at 2. A single failure costs one silent chunk; the second in a row
                    // sets degraded and stamps failedAtMs once, so later failures don't postpone
                    // recovery. Inference is still tried while degraded, and one success clears
                    // the state.
                    if (s.consecutiveFailures < 2) ++s.consecutiveFailures;
                    if (!s.degraded && s.consecutiveFailures >= 2) {
                        s.degraded = true;
                        s.failedAtMs = s.clockMs();
                    }
                }
                s.degradeKind = s.degraded ? 2 : 0;
            } else {
                std::copy(s.chunkIn.begin(), s.chunkIn.end(), s.chunkOut.begin());
                s.formantShifter.shiftSemitones = 0.0f;
                s.formantShifter.process(s.chunkOut.data(), RvcBackendState::kChunk);
                // Passed-through chunks are contiguous already: a splice would only bend them.
                s.stream->dropSplice();
            }
            if (rms < 0.008) s.stream->dropSplice();
            s.stream->push(s.chunkOut.data());
            const std::uint64_t t1 = RvcChunkProfile::now();
            const std::uint64_t cycle = t1 > t0 ? t1 - t0 : 0;
            s.profile[kRvcCycleTotal].fetch_add(cycle, std::memory_order_relaxed);
            std::uint64_t seen = s.profile[kRvcCycleMax].load(std::memory_order_relaxed);
            // A failed exchange reloads seen, so the loop ends once the stored maximum is no
            // smaller than cycle.
            while (cycle > seen && !s.profile[kRvcCycleMax].compare_exchange_weak(seen, cycle)) {
            }
        }
    }
}

// The first attempt waits 15 s from failedAtMs, later ones 15 s from the previous start. Degraded
// at 40000 ms, the first starts at 55000 or later; if it starts at 55010, the next comes no sooner
// than 70010.
void RvcBackend::maybeStartRecovery(std::uint64_t nowMs) {
    Impl& s = *impl_;
    if (s.stopRequested || !s.degraded || s.recoveryAttempts >= kMaxAttempts) return;
    const std::uint64_t ref = s.recoveryStarted ? s.lastRecoveryMs : s.failedAtMs;
    if (nowMs < ref || nowMs - ref < kRecoverySpacingMs) return;
    if (s.generatorPath.empty() || s.contentVecPath.empty()) return;
    RecoveryJob job{nullptr, s.contentVecPath, s.rmvpePath, s.generatorPath,
                    s.contentVecProvider, s.rmvpeProvider, s.generatorProvider};
    {
        std::lock_guard<std::mutex> lock(s.recoveryMutex);
        if (s.recoverySlot || s.recoveryThread.joinable()) return;
        s.recoverySlot = std::make_shared<RvcRecoverySlot>();
        job.slot = s.recoverySlot;
        // Counted before the thread exists, because the thread subtracts itself when it ends and
        // could otherwise do so first.
        activeRvcRecoveryThreads.fetch_add(1, std::memory_order_acq_rel);
        try {
            s.recoveryThread = std::thread(recoveryThreadMain, std::move(job));
        } catch (const std::exception& error) {
            activeRvcRecoveryThreads.fetch_sub(1, std::memory_order_acq_rel);
            s.recoverySlot.reset();
            logNarrow("[RvcBackend] recovery: could not start rebuild thread: %s\n", error.what());
            return;
        }
    }
    if (s.recoveryAttempts < kMaxAttempts) ++s.recoveryAttempts;
    s.lastRecoveryMs = nowMs;
    s.recoveryStarted = true;
    s.recoveryAttemptsShown = s.recoveryAttempts;
    logNarrow("[RvcBackend] conversion failed — rebuilding sessions (attempt %u/%u)\n", s.recoveryAttempts, kMaxAttempts);
}

// Runs on the worker between batches of chunks, so the worker isn't inside an inference while the
// sessions are swapped.
void RvcBackend::applyRecovery() {
    Impl& s = *impl_;
    std::shared_ptr<RvcRecoverySlot> slot;
    {
        std::lock_guard<std::mutex> lock(s.recoveryMutex);
        slot = s.recoverySlot;
    }
    if (!slot || !slot->finished.load(std::memory_order_acquire)) return;
    const bool ready = slot->ready.load(std::memory_order_acquire);
    std::thread finishedThread;
    {
        std::lock_guard<std::mutex> lock(s.recoveryMutex);
        // The handle is taken under the lock but joined outside it, so abandonRecovery isn't held
        // up. The local slot share keeps the new sessions alive after the reset.
        finishedThread = std::move(s.recoveryThread);
        s.recoverySlot.reset();
    }
    if (finishedThread.joinable()) finishedThread.join();
    if (!ready) return;

    s.contentVec = std::move(slot->contentVec);
    // The decoder was initialised with a pointer to the old RMVPE session, so it goes before that
    // session does.
    s.rmvpeDecoder.reset();
    s.rmvpe = std::move(slot->rmvpe);
    s.generator = std::move(slot->generator);
    if (s.rmvpe) {
        s.rmvpeDecoder = std::make_unique<RmvpeDecoder>();
        s.rmvpeDecoder->threshold = 0.03f;
        if (!s.rmvpeDecoder->init(s.rmvpe.get())) {
            s.rmvpeDecoder.reset();
            s.rmvpe.reset();
        }
    }
    // The audio queued meanwhile is dropped, and silence queued in its place keeps the delay.
    const std::uint32_t dropped = s.stream->dropQueuedInput();
    s.stream->dropSplice();
    std::fill(s.chunkOut.begin(), s.chunkOut.end(), 0.0f);
    for (std::uint32_t i = 0; i < dropped; ++i) s.stream->push(s.chunkOut.data());
    std::fill(s.context.begin(), s.context.end(), 0.0f);
    s.postFilter.reset();

    // The 200 Hz tone has 240 samples per period, so a 9600-sample chunk holds 40 whole periods.
    // Its output stays in scratch and is not pushed to the stream.
    std::vector<float> tone(RvcBackendState::kChunk), scratch(RvcBackendState::kChunk);
    for (std::uint32_t i = 0; i < RvcBackendState::kChunk; ++i)
        tone[i] = static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * 200.0 * i / 48000.0));
    const bool passed = RvcInference::run(s, tone.data(), scratch.data());
    settleAfterTestTone();
    // The new sessions stay installed and the attempt stays counted, so the next try follows the
    // usual spacing until three are used.
    if (!passed) {
        logNarrow("[RvcBackend] recovery: rebuilt sessions still fail — staying degraded\n");
        return;
    }
    s.consecutiveFailures = 0;
    s.recoveryAttempts = 0;
    s.degraded = false;
    s.recoveryStarted = false;
    s.recoveryAttemptsShown = 0;
    s.degradeKind = 0;
    logNarrow("[RvcBackend] recovery: conversion restored\n");
}

}  // namespace kova
