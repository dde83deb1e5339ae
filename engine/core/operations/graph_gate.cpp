#include "engine/core/operations/graph_gate.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "engine/core/device_layer.h"
#include "engine/core/engine_support.h"
#include "engine/driver/shared_fields.h"
#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"
#include "kova/platform/sync/sync.h"

namespace kova {

namespace p = kova::platform;

namespace {

constexpr p::DWORD kParkStallLogMs = 2000;
constexpr p::DWORD kSinkFadeWaitMs = 50;
constexpr std::uint64_t kCableFadeWaitMs = 50;
constexpr std::uint32_t kEngineBlockFrames = 4096;

std::int64_t performanceCounterNow() {
    p::LARGE_INTEGER now{};
    p::QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Active, generation unchanged, still active.
bool renderStreamLive(const CableSharedHeader* header, std::uint32_t generation) {
    return SharedFields::load(header->renderActive) != 0 && SharedFields::load(header->renderGeneration) == generation &&
           SharedFields::load(header->renderActive) != 0;
}

// Waits, a millisecond at a time, until every cable of the mask plays its bridge, or the wait's
// bound has passed (a render thread that stops rendering).
void waitForCableFade(Engine::Impl* impl, std::uint32_t mask) {
    const std::uint64_t start = p::GetTickCount64();
    while ((impl->cablePathFade.faded.load(std::memory_order_acquire) & mask) != mask) {
        if (p::GetTickCount64() - start >= kCableFadeWaitMs) return;
        p::Sleep(1);
    }
}

// The fade's last frames may still wait in the sink's ring for room in the device; the
// render thread hands them over while it runs, a park would leave them behind the silence.
// What the sink stores after its fade is silence, which it does not count as waiting there.
void waitForSinkRing(Engine::Impl* impl) {
    const std::uint64_t start = p::GetTickCount64();
    while (impl->monitorSink->pendingFrames() != 0) {
        if (p::GetTickCount64() - start >= kSinkFadeWaitMs) return;
        p::Sleep(1);
    }
}

void endCableFades(Engine::Impl* impl) {
    impl->cablePathFade.fadeOut.store(0, std::memory_order_release);
    impl->cablePathFade.faded.store(0, std::memory_order_release);
    impl->cablePathFade.toSilence.store(0, std::memory_order_release);
}

}  // namespace

void Engine::Impl::announceCableChange(Impl* impl, std::uint32_t cableMask) {
    if (impl == nullptr) return;
    impl->pendingCableChangeMask.fetch_or(cableMask & ((1u << kCables) - 1u), std::memory_order_acq_rel);
}

void Engine::Impl::announceCableSilence(Impl* impl, std::uint32_t cableMask) {
    if (impl == nullptr) return;
    impl->pendingCableSilenceMask.fetch_or(cableMask & ((1u << kCables) - 1u), std::memory_order_acq_rel);
    announceCableChange(impl, cableMask);
}

RenderLiveness renderLivenessAt(std::uint32_t phase, std::int64_t heartbeat, std::int64_t frequency, std::int64_t now) {
    RenderLiveness result;
    if (phase == 0 || heartbeat == 0 || frequency <= 0) return result;
    constexpr std::uint64_t kMaxAge = std::numeric_limits<std::uint32_t>::max();
    std::uint64_t age = 0;
    if (now > heartbeat) {
        const std::uint64_t ticks = static_cast<std::uint64_t>(now - heartbeat);
        if (ticks > std::numeric_limits<std::uint64_t>::max() / 1000u) {
            age = kMaxAge;
        } else {
            age = std::min<std::uint64_t>(ticks * 1000u / static_cast<std::uint64_t>(frequency), kMaxAge);
        }
    }
    result.ageMs = static_cast<std::uint32_t>(age);
    if (age >= 1000u) {
        result.liveness = 3;
    } else {
        result.liveness = phase == 2 ? 2 : 1;
    }
    return result;
}

bool EnterGraphMutation(Engine::Impl* impl, bool resetInstruments) {
    if (impl == nullptr) return false;
    const std::uint32_t changing = impl->pendingCableChangeMask.exchange(0, std::memory_order_acq_rel);
    const std::uint32_t silencing = impl->pendingCableSilenceMask.exchange(0, std::memory_order_acq_rel) & changing;
    if (impl->parkAckEvent == nullptr) return true;

    // The cables the mutation changes cross to their bridge first; then the monitor fades out
    // so that the park does not click, its fade ending as the park begins: the device plays
    // what it holds while the render thread is parked, and the speaker's silence is only what
    // the park outlasts of it. With nothing streaming there is nothing to fade, and the idle
    // render thread would only reach the fade at its next wake.
    const bool streaming = impl->graphReady.load() && impl->renderStreaming.load(std::memory_order_acquire);
    if (changing != 0) {
        impl->cablePathFade.toSilence.fetch_or(silencing, std::memory_order_acq_rel);
        impl->cablePathFade.faded.fetch_and(~changing, std::memory_order_acq_rel);
        impl->cablePathFade.fadeOut.fetch_or(changing, std::memory_order_acq_rel);
    }
    if (changing != 0 && streaming) waitForCableFade(impl, changing);
    // A speaker already faded out (a stream change plays its fade out ahead of the park) has
    // nothing to wait for: its next pass would only confirm it.
    const bool faded = sharedLoad(impl->sinkGain) <= 0.0f && sharedLoad(impl->sinkCurrentGain) <= 0.0f;
    if (impl->sinkFadeEvent != nullptr && impl->monitorSink && impl->outputActive.load() && streaming && !faded) {
        p::ResetEvent(impl->sinkFadeEvent);
        sharedStore(impl->sinkGain, 0.0f);
        if (p::WaitForSingleObject(impl->sinkFadeEvent, kSinkFadeWaitMs) == p::WAIT_OBJECT_0) {
            waitForSinkRing(impl);
        }
    }

    // Only a build inside this park may keep a cable's reader.
    impl->cablePathKeptMask.store(0, std::memory_order_relaxed);
    p::ResetEvent(impl->parkAckEvent);
    impl->parkResetInstruments.store(resetInstruments, std::memory_order_relaxed);
    const std::uint32_t seq = impl->parkRequestSeq.fetch_add(1, std::memory_order_acq_rel) + 1;
    impl->parkRequested.store(true, std::memory_order_release);
    if (impl->parkWakeEvent != nullptr) p::SetEvent(impl->parkWakeEvent);

    p::HANDLE handles[2] = {impl->parkAckEvent, impl->renderThread};
    const p::DWORD count = impl->renderThread != nullptr ? 2 : 1;
    impl->mutationWaitStart.store(performanceCounterNow(), std::memory_order_relaxed);

    for (;;) {
        const p::DWORD result = p::WaitForMultipleObjects(count, handles, p::FALSE, kParkStallLogMs);
        if (result == p::WAIT_OBJECT_0) {
            if (impl->parkAckSeq.load(std::memory_order_acquire) == seq) {
                if (resetInstruments) Engine::Impl::resetInstrumentsAfterPark(impl);
                impl->mutationWaitStart.store(0, std::memory_order_relaxed);
                return true;
            }
            // An acknowledgement of an earlier request: wait for ours.
            p::ResetEvent(impl->parkAckEvent);
            continue;
        }
        if (count == 2 && result == p::WAIT_OBJECT_0 + 1) {
            logNarrow(
                "[Engine] EnterGraphMutation: audio thread exited without a lifecycle acknowledgement; mutation "
                "cancelled\n");
            break;
        }
        if (result == p::WAIT_TIMEOUT) {
            const RenderLiveness live =
                renderLivenessAt(impl->renderPhase.load(), impl->renderHeartbeat.load(), impl->qpcFrequency.load(),
                                 performanceCounterNow());
            logNarrow(
                "[Engine] EnterGraphMutation: audio thread has not acked for >2s — still waiting (stalled "
                "plugin?); render heartbeat %u ms old, phase %u, liveness %u\n",
                live.ageMs, impl->renderPhase.load(), live.liveness);
            continue;
        }
        logNarrow("[Engine] EnterGraphMutation: wait failed (0x%08lX); mutation cancelled\n", p::GetLastError());
        break;
    }

    impl->parkRequested.store(false, std::memory_order_release);
    sharedStore(impl->sinkGain, 1.0f);
    endCableFades(impl);
    impl->mutationWaitStart.store(0, std::memory_order_relaxed);
    return false;
}

void LeaveGraphMutation(Engine::Impl* impl) {
    if (impl == nullptr) return;
    // A cable that played its bridge across the park reads on as well: the new chain fades in
    // over the bridge, which has no gap to hide.
    const std::uint32_t kept = impl->cablePathKeptMask.exchange(0, std::memory_order_acq_rel) |
                               impl->cablePathFade.faded.load(std::memory_order_acquire);
    Engine::Impl::resyncCableReaders(impl, kept);
    // A speaker silent across the park (faded out for it, or its stream replaced) hears the
    // cables whose path changed from their new chain, not over the old chain's bridge.
    const bool speakerSilent = impl->monitorSink && impl->outputActive.load(std::memory_order_acquire) &&
                               sharedLoad(impl->sinkCurrentGain) <= 0.0f;
    bool tapped = false;
    for (CablePathFader& fader : impl->cablePathFader) tapped = fader.resumeMonitor(speakerSilent) || tapped;
    // What the monitor's path still holds of the old chain stays silent on the speaker.
    if (tapped) impl->monitorSink->holdSilentAhead(impl->dspLatencyFrames.load(std::memory_order_relaxed));
    Engine::Impl::trimCaptureBacklog(impl);
    impl->monitorLagStreak.store(0, std::memory_order_relaxed);
    impl->monitorLagMs.store(0, std::memory_order_relaxed);
    impl->lastAutoResyncValid.store(false, std::memory_order_relaxed);
    impl->unparkGeneration.fetch_add(1, std::memory_order_acq_rel);
    impl->parkRequested.store(false, std::memory_order_release);
    sharedStore(impl->sinkGain, 1.0f);
    endCableFades(impl);
    if (impl->parkWakeEvent != nullptr) p::SetEvent(impl->parkWakeEvent);
}

void AbortGraphMutation(Engine::Impl* impl) {
    if (impl == nullptr) return;
    impl->graphReady.store(false, std::memory_order_release);
    impl->monitorMixer.store(nullptr, std::memory_order_release);
    impl->cablePathsKnown = false;
    impl->cablePathKeptMask.store(0, std::memory_order_relaxed);
    for (CablePathFader& fader : impl->cablePathFader) fader.resumeMonitor(false);
    impl->unparkGeneration.fetch_add(1, std::memory_order_acq_rel);
    impl->parkRequested.store(false, std::memory_order_release);
    sharedStore(impl->sinkGain, 1.0f);
    endCableFades(impl);
    if (impl->parkWakeEvent != nullptr) p::SetEvent(impl->parkWakeEvent);
    impl->recordGraphBuildFailure();
    impl->advanceGraphStateWord(Engine::GraphMutationOutcome::CommittedGraphFailed);
}

GraphMutationScope::GraphMutationScope(Engine::Impl* impl)
    : impl_(impl), uncaughtAtEntry_(std::uncaught_exceptions()), active_(true) {}

GraphMutationScope::~GraphMutationScope() {
    if (!active_) return;
    active_ = false;
    if (std::uncaught_exceptions() > uncaughtAtEntry_) {
        AbortGraphMutation(impl_);
    } else {
        LeaveGraphMutation(impl_);
    }
}

bool GraphMutationScope::release() {
    if (active_) {
        active_ = false;
        LeaveGraphMutation(impl_);
    }
    return true;
}

bool Engine::Impl::resyncUnderPark(Impl* impl) {
    if (impl == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(impl->engineMutex);
    if (!EnterGraphMutation(impl, false)) return false;
    GraphMutationScope scope(impl);
    return scope.release();
}

void resyncCableReader(CableSharedHeader* header, bool outputStarted, std::uint32_t graphRate,
                       std::uint32_t monitorBufferFrames, bool keepReader, ReaderJump* jump) {
    if (header == nullptr) return;
    using F = SharedFields;
    const std::uint32_t generation = F::load(header->renderGeneration);
    if (generation == 0 || F::load(header->renderActive) == 0) return;
    if (F::load(header->renderGeneration) != generation || F::load(header->renderActive) == 0) return;
    // A kept path reads on from where it stands: the backlog of the park drains over the
    // next periods instead of being skipped. A stream it has not taken over yet is placed.
    if (keepReader && F::load(header->renderAckGeneration) == generation && renderStreamLive(header, generation)) return;

    const RingFormat format = effectiveRenderFormat(header);
    const std::uint32_t ringSize = F::load(header->renderRingSize);
    if (ringSize == 0 || format.channels < 1 || format.channels > kMaxRingChannels) return;
    const std::uint32_t bytesPerSample = ringBytesPerSample(format.format);
    if (bytesPerSample == 0) return;
    const std::int64_t frameBytes = static_cast<std::int64_t>(bytesPerSample) * format.channels;

    // At most one device buffer of the stream stays queued behind the writer.
    std::int64_t cushion = 0;
    if (outputStarted && graphRate != 0 && format.sampleRate != 0) {
        cushion = static_cast<std::int64_t>(static_cast<std::uint64_t>(format.sampleRate) * monitorBufferFrames /
                                            graphRate) *
                  frameBytes;
    }

    if (!renderStreamLive(header, generation)) return;
    const std::int64_t write = F::load(header->renderWritePos);
    const std::uint32_t acknowledged = F::load(header->renderAckGeneration);
    std::int64_t read = acknowledged == generation ? F::load(header->renderReadPos) : 0;
    if (write < 0) return;
    if (read < 0) read = 0;

    if (!renderStreamLive(header, generation)) return;
    const std::int64_t keep = std::min<std::int64_t>(ringSize, cushion);
    const std::int64_t floor = write - keep;
    const std::int64_t advance = floor > read ? (floor - read) / frameBytes * frameBytes : 0;
    const std::int64_t newRead = read + advance;

    if (newRead == read && acknowledged == generation) return;
    if (!renderStreamLive(header, generation)) return;
    F::exchange(header->renderReadPos, newRead);
    F::exchange(header->renderAckGeneration, generation);
    if (!renderStreamLive(header, generation)) {
        F::compareExchange(header->renderAckGeneration, generation, 0u);
        return;
    }
    // Frames of a stream already being read were dropped: its source crosses the gap.
    if (jump != nullptr && acknowledged == generation && newRead > read) *jump = ReaderJump{generation, read, newRead};
}

void Engine::Impl::resyncCableReaders(Impl* impl, std::uint32_t keptMask) {
    if (impl == nullptr) return;
    const bool outputStarted = impl->outputActive.load(std::memory_order_acquire);
    const std::uint32_t graphRate = impl->graphRate.load(std::memory_order_acquire);
    const std::uint32_t bufferFrames = outputStarted ? impl->devices->monitorBufferFrames() : 0;
    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (!impl->cableMapped[c].load(std::memory_order_acquire)) continue;
        if (impl->cableKind[c].load(std::memory_order_acquire) != CableKind::AppCable) continue;
        resyncCableReader(impl->devices->cableHeader(c), outputStarted, graphRate, bufferFrames,
                          (keptMask >> c & 1u) != 0, &impl->readerJump[c]);
    }
}

void trimCaptureRing(ByteRing& ring, std::uint32_t channels, std::uint32_t captureRate, std::uint32_t graphRate,
                     std::uint32_t doublePeriodBytes, CaptureTrimFade* fade, std::uint32_t generation) {
    if (channels == 0 || captureRate == 0) return;
    const std::uint64_t deviceFramesPerBlock =
        graphRate == 0 || graphRate == captureRate
            ? kEngineBlockFrames
            : static_cast<std::uint64_t>(captureRate) * kEngineBlockFrames / graphRate + 1u;
    const std::uint64_t frameBytes = static_cast<std::uint64_t>(channels) * 4u;
    const std::uint32_t write = ring.writeCount.load(std::memory_order_acquire);
    const std::uint32_t read = ring.readCount.load(std::memory_order_relaxed);
    const std::uint64_t queued = static_cast<std::uint32_t>(write - read);
    const std::uint64_t keep = doublePeriodBytes / 2u + deviceFramesPerBlock * frameBytes;
    if (keep == 0 || queued <= keep) return;
    const std::uint64_t drop = std::min(queued, (queued - keep) / frameBytes * frameBytes);
    if (drop == 0) return;
    if (fade != nullptr) fade->begin(ring, static_cast<std::uint32_t>(drop), channels, captureRate, generation);
    ring.readCount.store(read + static_cast<std::uint32_t>(drop), std::memory_order_release);
}

void Engine::Impl::trimCaptureBacklog(Impl* impl) {
    if (impl == nullptr) return;
    const std::uint32_t graphRate = impl->graphRate.load(std::memory_order_acquire);
    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (impl->cableKind[c].load(std::memory_order_acquire) != CableKind::InputChannel) continue;
        CaptureReaderView capture;
        if (!impl->devices->captureReader(c, capture) || capture.ring == nullptr || !capture.running) continue;
        // The channel's source node, where there is one, crosses the cut.
        CaptureSourceNode* node = impl->captureNode[c].get();
        trimCaptureRing(*capture.ring, capture.channels, capture.sampleRate, graphRate, capture.doublePeriodBytes,
                        node != nullptr ? &node->trimFade() : nullptr, node != nullptr ? node->lastGeneration() : 0u);
    }
}

void Engine::Impl::stopAudioThreadProcessing(Impl* impl, bool resetInstruments) {
    if (impl == nullptr) return;
    for (std::size_t c = 0; c < kCables; ++c) {
        if (PluginChain* chain = impl->chains[c].get()) {
            for (const auto& slot : chain->slots) {
                if (slot && slot->plugin) slot->plugin->onAudioThreadParked();
            }
        }
        if (InstrumentSourceNode* node = impl->instrumentNode[c].get()) {
            if (node->instrument) node->instrument->onAudioThreadParked(resetInstruments);
        }
    }
}

void Engine::Impl::resetInstrumentsAfterPark(Impl* impl) {
    if (impl == nullptr) return;
    for (std::uint32_t c = 0; c < kCables; ++c) {
        InstrumentSourceNode* node = impl->instrumentNode[c].get();
        if (node == nullptr || !node->instrument) continue;
        instruments::IInstrument* instrument = node->instrument.get();
        const GuardedOutcome outcome = runGuarded([instrument] { instrument->reset(); });
        if (!outcome.completed) logNarrow("[Engine] Instrument %u faulted during control-side reset\n", c);
    }
}

}  // namespace kova
