#include "engine/core/workers/render_thread.h"

#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>

#include "engine/core/device_layer.h"
#include "engine/core/engine_support.h"
#include "engine/core/operations/graph_gate.h"
#include "engine/core/render/capture_writer.h"
#include "engine/core/render/output_stage.h"
#include "engine/core/render/period_clock.h"
#include "engine/driver/residency.h"
#include "engine/driver/shared_fields.h"
#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"
#include "kova/platform/faults/guarded_call.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/processes/thread_priority.h"

namespace kova {

namespace p = kova::platform;

namespace {

constexpr double kWindowUs = 100000.0;
constexpr double kNoDeviceStallUs = 50000.0;
constexpr p::DWORD kActiveWaitMs = 2;
constexpr p::DWORD kIdleWaitMs = 50;
// Longer than any block interval of a delivering stream (the freshness window of app audio).
constexpr double kStreamGapUs = 50000.0;
// The longest wait for the one cable that must deliver before the next period, and the share
// of the device buffer it may last (a pass later than three quarters of it counts as late).
constexpr double kAwaitMaxMs = 20.0;
constexpr double kAwaitBufferShare = 0.6;

std::atomic<std::uint32_t> timerHolders{0};

// timeBeginPeriod / timeEndPeriod: the stand-in timer is always fine-grained, so holding
// the resolution is only counted.
void beginTimerPeriod() { timerHolders.fetch_add(1, std::memory_order_relaxed); }
void endTimerPeriod() { timerHolders.fetch_sub(1, std::memory_order_relaxed); }

std::int64_t counterNow() {
    p::LARGE_INTEGER now{};
    p::QueryPerformanceCounter(&now);
    return now.QuadPart;
}

void raiseMax(std::atomic<double>& word, double value) {
    if (value > word.load(std::memory_order_relaxed)) word.store(value, std::memory_order_relaxed);
}

// A device stream as the period clock probes it.
class OutputProbe final : public OutputQueueProbe {
public:
    void bind(WasapiOutput* output) { output_ = output; }
    std::uint32_t writableFrames() override { return output_ != nullptr ? output_->writableFrames() : 0u; }
    std::uint32_t queuedFrames() override {
        if (output_ == nullptr) return 0;
        const std::uint32_t buffer = output_->bufferFrames();
        const std::uint32_t writable = output_->writableFrames();
        return writable < buffer ? buffer - writable : 0u;
    }
    std::uint32_t bufferFrames() override { return output_ != nullptr ? output_->bufferFrames() : 0u; }
    std::uint32_t sampleRate() override { return output_ != nullptr ? output_->sampleRate() : 0u; }

private:
    WasapiOutput* output_ = nullptr;
};

// Everything the thread keeps across passes. Lives on the thread's (locked) stack.
struct LoopState {
    RenderWaitSet waits;
    bool active = false;
    bool timerHeld = false;
    std::uint32_t unparkGeneration = 0;
    std::uint32_t viewGeneration = 0xFFFFFFFFu;  // unparkGeneration the stage views were made for
    double usPerTick = 0.0;
    std::int64_t previousStamp = 0;
    std::int64_t lastLook = 0;  // when the period clock last looked at the writers
    std::int64_t lastRender = 0;
    bool parkedLastPass = false;
    bool waitedStreaming = false;  // the last wait used the streaming timeout
    double meterSkippedUs = 0.0;   // idle time held back from the meters since the last render
    PeriodClock clock;
    RenderWindowSums window;
    std::uint32_t sampledMonitorQueue = 0;  // graph frames
    std::uint32_t sampledSinkFill = 0;
    std::uint64_t sampledSkips = 0;
    std::uint64_t sampledSkipFrames = 0;
    std::uint32_t sampledServo = 1;
    bool renderedInWindow = false;
    OutputProbe monitorProbe;
    OutputProbe busProbes[kBuses];
    PeriodInputs period;
    OutputStageContext stage;
    // The next wait's set when a single cable decides the next period (awaitedCable >= 0).
    std::int32_t awaitedCable = -1;
    p::DWORD awaitMs = 0;
    // The cable whose wake event ended the last wait for it; -1 when the last wait ended otherwise.
    std::int32_t wokenByCable = -1;
    RenderWaitSet awaitWaits;
};

std::uint32_t toGraphFrames(std::uint32_t frames, std::uint32_t fromRate, std::uint32_t graphRate) {
    if (fromRate == 0 || fromRate == graphRate || graphRate == 0) return frames;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(frames) * graphRate / fromRate);
}

bool renderSideActive(const CableSharedHeader* header) {
    return header != nullptr && SharedFields::load(header->renderActive) != 0;
}
bool captureSideActive(const CableSharedHeader* header) {
    return header != nullptr && SharedFields::load(header->captureActive) != 0;
}

CableSharedHeader* mappedHeader(Engine::Impl& s, std::uint32_t c) {
    if (!s.cableMapped[c].load(std::memory_order_acquire)) return nullptr;
    return s.devices->cableHeader(c);
}

// The views of the objects a build replaces; made again after every park.
void refreshStageViews(Engine::Impl& s, LoopState& st) {
    OutputStageContext& ctx = st.stage;
    ctx.graph = s.graph.get();
    ctx.masterLoudness = &s.masterLoudness;
    const std::uint32_t channels = s.graphChannels.load(std::memory_order_acquire);
    for (std::uint32_t b = 0; b < kBuses; ++b) {
        ctx.busLoudness[b] = &s.busLoudness[b];
        ctx.busMixBuffer[b] = s.busMixBuffer[b].empty() ? nullptr : s.busMixBuffer[b].data();
        ctx.busMixSamples[b] = s.busMixBuffer[b].size();
        BusOutputBinding& binding = s.busOutputs[b];
        BusOutputView& view = ctx.busOutputs[b];
        view.active = binding.active.load(std::memory_order_acquire) && binding.sink && binding.output;
        view.sink = binding.sink.get();
        view.channels = binding.channels;
        view.sampleRate = binding.output ? binding.output->sampleRate() : 0u;
        view.scratch = binding.scratch.empty() ? nullptr : binding.scratch.data();
        view.scratchSamples = binding.scratch.size();
        st.busProbes[b].bind(view.active ? binding.output.get() : nullptr);
    }
    for (std::uint32_t c = 0; c < kCables; ++c) {
        CaptureCable& cable = ctx.captureCables[c];
        cable = CaptureCable{};
        // Every cable the driver maps has a recording side, whatever feeds it (a MIDI or
        // input channel has its application stream switched off).
        if (s.driver && s.driver->isMapped(c)) cable.mapping = &s.driver->mapping(c);
        cable.feed = s.captureFeed[c].get();
        cable.feedRate = s.captureFeedRate[c];
        cable.feedChannels = channels;
        cable.feedBuffer = s.captureFeedBuffer[c].empty() ? nullptr : s.captureFeedBuffer[c].data();
        cable.feedBufferSamples = s.captureFeedBuffer[c].size();
        cable.scratch = s.captureScratch.empty() ? nullptr : s.captureScratch.data();
        cable.scratchBytes = s.captureScratch.size();
        cable.feedAdjust = &s.captureFeedAdjust[c];
        cable.levelEma = &s.captureLevelEma[c];
        cable.levelTracking = &s.captureLevelTracking[c];
        cable.writerState = &s.captureWriterState[c];
        cable.lastGeneration = &s.captureLastGeneration[c];
        cable.fadeInFrames = &s.captureFadeInFrames[c];
    }
    ctx.cableReleaseFade = s.cableReleaseFade;
    ctx.cableDuckGain = s.cableDuckGain;
    ctx.mixGainRamp = s.mixGainRamp;
    ctx.cablePeakL = s.cablePeakL;
    ctx.cablePeakR = s.cablePeakR;
    ctx.cableClipHold = s.cableClipHold;
    st.monitorProbe.bind(s.output.get());
}

// The words that may change between periods.
void refreshStageValues(Engine::Impl& s, LoopState& st) {
    OutputStageContext& ctx = st.stage;
    ctx.graphRate = s.graphRate.load(std::memory_order_acquire);
    ctx.graphChannels = s.graphChannels.load(std::memory_order_acquire);
    ctx.masterNodeId = s.masterNodeId.load(std::memory_order_relaxed);
    ctx.mixMatrixValid = s.mixMatrixValid.load(std::memory_order_acquire);
    ctx.sessionBaseRestored = s.sessionBaseRestored.load(std::memory_order_acquire);
    ctx.loudnessConfigured = s.loudnessRate != 0;
    const bool outputActive = s.outputActive.load(std::memory_order_acquire);
    ctx.captureAnchored = captureAnchorAvailable(s.monitorSink != nullptr, outputActive,
                                                 outputActive ? s.output->bufferFrames() : 0u,
                                                 outputActive ? s.output->sampleRate() : 0u);
    ctx.nowTick = p::GetTickCount64();
    ctx.monitorMixer = s.monitorMixer.load(std::memory_order_acquire);
    for (std::uint32_t c = 0; c < kCables; ++c) {
        ctx.hasSource[c] = s.cableSourceNodeId[c] != 0;
        ctx.cableRestoreSettled[c] = s.cableRestoreSettled[c].load(std::memory_order_acquire);
        ctx.cableMuted[c] = s.cableMuted[c].load(std::memory_order_relaxed);
        ctx.cableGain[c] = s.cableGain[c].load(std::memory_order_relaxed);
        ctx.cableMonitorGain[c] = s.cableMonitorGain[c].load(std::memory_order_relaxed);
        ctx.cableDuckRequested[c] = s.cableDuckRequested[c].load(std::memory_order_relaxed);
        ctx.cableSourceNodeId[c] = s.cableSourceNodeId[c];
        ctx.cableOutputNodeId[c] = s.cableOutputNodeId[c];
        for (std::uint32_t b = 0; b < kBuses; ++b) ctx.mixMatrix[c][b] = s.mixMatrix[c][b].load(std::memory_order_relaxed);
    }
    for (std::uint32_t b = 0; b < kBuses; ++b) {
        ctx.busInUse[b] = s.busInUse[b].load(std::memory_order_relaxed);
        ctx.busLoudnessRequestTick[b] = s.busLoudnessRequestTick[b].load(std::memory_order_relaxed);
    }
}

void fillPeriodInputs(Engine::Impl& s, LoopState& st, double elapsedUs) {
    PeriodInputs& in = st.period;
    in.elapsedUs = elapsedUs;
    const std::int64_t look = counterNow();
    in.sinceLookUs = st.lastLook != 0 ? static_cast<double>(look - st.lastLook) * st.usPerTick : elapsedUs;
    st.lastLook = look;
    in.parkedLastPass = st.parkedLastPass;
    in.wokenByCable = st.wokenByCable;
    in.graphRate = s.graphRate.load(std::memory_order_acquire);
    in.outputActive = s.outputActive.load(std::memory_order_acquire);
    in.monitorOutput = in.outputActive ? &st.monitorProbe : nullptr;
    in.latencyTargetMs = in.outputActive ? s.output->latencyTargetMs() : 0u;
    for (std::uint32_t b = 0; b < kBuses; ++b) {
        in.busOutputs[b] = st.stage.busOutputs[b].active ? &st.busProbes[b] : nullptr;
    }
    in.monitorSinkExists = s.monitorSink != nullptr;
    in.monitorSinkFill = s.monitorSink ? s.monitorSink->fill() : 0u;
    in.graphHoldsTail = s.graph && s.graphReady.load(std::memory_order_acquire) && s.graph->holdsTail();
    for (std::uint32_t c = 0; c < kCables; ++c) {
        PeriodCable& cable = in.cables[c];
        const CableKind kind = s.cableKind[c].load(std::memory_order_relaxed);
        cable.header = mappedHeader(s, c);
        cable.readsRenderRing = kind == CableKind::AppCable && s.cableSourceNodeId[c] != 0;
        cable.cableRate = s.cableRate[c].load(std::memory_order_relaxed);
        cable.hasInstrument =
            kind == CableKind::MidiChannel && s.instrumentNode[c] && s.instrumentNode[c]->instrument != nullptr;
        cable.isInputChannel = kind == CableKind::InputChannel;
        cable.hasCaptureNode = cable.isInputChannel && s.devices->hasCaptureNode(c);
        cable.capture = InputCaptureView{};
        CaptureReaderView view;
        if (cable.hasCaptureNode && s.devices->captureReader(c, view) && view.ring != nullptr) {
            cable.capture.present = true;
            cable.capture.running = view.running;
            cable.capture.sampleRate = view.sampleRate;
            cable.capture.channels = view.channels;
            cable.capture.doublePeriodBytes = view.doublePeriodBytes;
            cable.capture.writeCount = view.ring->writeCount.load(std::memory_order_acquire);
            cable.capture.readCount = view.ring->readCount.load(std::memory_order_acquire);
        }
    }
}

// Steps 7 to 11 of a pass: stream changes, capture feed rates, input channels and lost
// devices. True when the coordinator must be woken.
bool checkStreamsAndDevices(Engine::Impl& s) {
    bool wake = false;
    const std::uint32_t graphRate = s.graphRate.load(std::memory_order_acquire);
    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (s.cableKind[c].load(std::memory_order_relaxed) != CableKind::AppCable) continue;
        CableSharedHeader* header = mappedHeader(s, c);
        if (!renderSideActive(header)) continue;
        const RingFormat format = effectiveRenderFormat(header);
        if (format.sampleRate == 0 || format.channels == 0) continue;
        const std::uint32_t oldRate = s.cableRate[c].load(std::memory_order_relaxed);
        const std::uint32_t oldChannels = s.cableChannels[c].load(std::memory_order_relaxed);
        if (format.sampleRate == oldRate && format.channels == oldChannels) continue;
        if (streamChangeNeedsRebuild(oldRate, format.sampleRate, graphRate)) wake = true;
        s.cableRate[c].store(format.sampleRate, std::memory_order_relaxed);
        s.cableChannels[c].store(format.channels, std::memory_order_relaxed);
    }
    if (graphRate != 0) {
        for (std::uint32_t c = 0; c < kCables; ++c) {
            CableSharedHeader* header = mappedHeader(s, c);
            if (header == nullptr) continue;
            const std::uint32_t expected =
                captureSideActive(header) ? effectiveCaptureFormat(header).sampleRate : graphRate;
            if (expected == 0) continue;
            if (s.captureFeedRate[c] != expected) {
                if (!s.captureRateRebuildRequested.exchange(true, std::memory_order_acq_rel)) wake = true;
                break;
            }
        }
    }
    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (s.cableKind[c].load(std::memory_order_relaxed) != CableKind::InputChannel) continue;
        CaptureReaderView view;
        if (!s.devices->captureReader(c, view)) continue;
        if (view.sampleRate == 0 || view.channels == 0) continue;
        if (view.sampleRate == s.cableRate[c].load(std::memory_order_relaxed) &&
            view.channels == s.cableChannels[c].load(std::memory_order_relaxed)) {
            continue;
        }
        s.cableRate[c].store(view.sampleRate, std::memory_order_relaxed);
        s.cableChannels[c].store(view.channels, std::memory_order_relaxed);
        wake = true;
    }
    if (s.outputActive.load(std::memory_order_acquire) && s.output->deviceLost()) {
        if (!s.deviceRecoveryRequested.exchange(true, std::memory_order_acq_rel)) wake = true;
    }
    for (BusOutputBinding& bus : s.busOutputs) {
        if (!bus.active.load(std::memory_order_acquire) || !bus.output || !bus.output->deviceLost()) continue;
        if (!s.busOutputRecoveryRequested.exchange(true, std::memory_order_acq_rel)) wake = true;
        break;
    }
    return wake;
}

bool computeActive(Engine::Impl& s) {
    bool producer = false;
    bool anyBusOutput = false;
    for (const BusOutputBinding& bus : s.busOutputs) anyBusOutput = anyBusOutput || bus.active.load(std::memory_order_relaxed);
    const bool consumer = s.outputActive.load(std::memory_order_acquire) || anyBusOutput;
    for (std::uint32_t c = 0; c < kCables; ++c) {
        CableSharedHeader* header = mappedHeader(s, c);
        const CableKind kind = s.cableKind[c].load(std::memory_order_relaxed);
        if (kind == CableKind::AppCable && renderSideActive(header)) return true;
        if (captureSideActive(header)) return true;
        if (kind == CableKind::MidiChannel && s.instrumentNode[c] && s.instrumentNode[c]->instrument) producer = true;
        if (kind == CableKind::InputChannel) {
            CaptureReaderView view;
            if (s.devices->captureReader(c, view) && view.running) producer = true;
        }
    }
    // A chain's tail after its stream stopped plays on a device at real time too, not in a
    // burst every idle wait.
    if (!producer && consumer && s.graph && s.graphReady.load(std::memory_order_acquire) && s.graph->holdsTail()) {
        producer = true;
    }
    return producer && consumer;
}

// The speaker's sink still holds frames its device had no room for (a tail keeps the queue
// where the stream kept it, past the device's buffer): the passes without frames move them to
// the device as its room frees, at the active pace, or it runs dry before an idle wait ends and
// they play late. The ring empties within a device buffer; a lost device keeps no one awake.
bool speakerSinkHoldsFrames(const Engine::Impl& s) {
    return s.outputActive.load(std::memory_order_acquire) && s.monitorSink && s.output &&
           s.monitorSink->fill() != 0 && !s.output->deviceLost();
}

// Step 3: a long pass without an output device while every recording application has
// drained its ring: drop the stale backlogs instead of catching up on them.
void checkNoDeviceStall(Engine::Impl& s, double elapsedUs) {
    bool examined = false;
    for (std::uint32_t c = 0; c < kCables; ++c) {
        CableSharedHeader* header = mappedHeader(s, c);
        if (header == nullptr) continue;
        const std::uint32_t generation = SharedFields::load(header->captureGeneration);
        if (generation == 0 || !captureSideActive(header)) continue;
        if (SharedFields::load(header->captureAckGeneration) != generation) continue;
        examined = true;
        if (SharedFields::load(header->captureWritePos) > SharedFields::load(header->captureReadPos)) return;
    }
    if (!examined) return;
    Engine::Impl::resyncCableReaders(&s);
    Engine::Impl::trimCaptureBacklog(&s);
    RenderStatsWords& stats = renderStatsOf(&s);
    stats.noDeviceStallCount.fetch_add(1, std::memory_order_relaxed);
    raiseMax(stats.noDeviceStallMaxUs, elapsedUs);
}

void closeWindow(Engine::Impl& s, LoopState& st) {
    RenderStatsWords& stats = renderStatsOf(&s);
    const RenderWindowResult result = closeRenderWindow(st.window);
    stats.dspLoad.store(result.dspLoad, std::memory_order_relaxed);
    if (result.overrun) stats.callbackOverrunCount.fetch_add(1, std::memory_order_relaxed);
    st.window = RenderWindowSums{};
    const std::uint32_t graphRate = s.graphRate.load(std::memory_order_acquire);
    if (graphRate != 0 && st.renderedInWindow) {
        const double perFrameMs = 1000.0 / graphRate;
        stats.pathLatencyMs.store(static_cast<float>((static_cast<double>(st.sampledMonitorQueue) +
                                                      st.sampledSinkFill + st.clock.windowMaxBacklog()) *
                                                     perFrameMs),
                                  std::memory_order_relaxed);
        stats.sinkQueueMs.store(static_cast<float>(st.sampledSinkFill * perFrameMs), std::memory_order_relaxed);
    } else {
        stats.pathLatencyMs.store(0.0f, std::memory_order_relaxed);
        stats.sinkQueueMs.store(0.0f, std::memory_order_relaxed);
    }
    stats.sinkQueueSkips.store(st.sampledSkips, std::memory_order_relaxed);
    stats.sinkQueueSkipFrames.store(st.sampledSkipFrames, std::memory_order_relaxed);
    stats.monitorSinkServoActive.store(st.sampledServo, std::memory_order_relaxed);
    if (st.renderedInWindow && graphRate != 0) {
        std::uint32_t floor = kNoBacklogFloor;
        for (std::uint32_t c = 0; c < kCables; ++c) {
            const std::uint32_t m = st.clock.windowMinBacklog(c);
            if (m == kNoBacklogFloor) continue;
            floor = floor == kNoBacklogFloor ? m : std::max(floor, m);
        }
        if (floor != kNoBacklogFloor) {
            const std::uint32_t current = stats.appBacklogFloorFrames.load(std::memory_order_relaxed);
            if (current == kNoBacklogFloor || floor > current) {
                stats.appBacklogFloorFrames.store(floor, std::memory_order_relaxed);
            }
        }
    }
    st.clock.resetWindow();
    st.renderedInWindow = false;
}

void runGraph(Engine::Impl& s, LoopState& st, std::uint32_t frames, bool onSchedule, bool appAudio) {
    RenderStatsWords& stats = renderStatsOf(&s);
    refreshStageValues(s, st);
    if (st.stage.monitorMixer != nullptr) applyMonitorGains(st.stage, frames);
    const bool outputActive = s.outputActive.load(std::memory_order_acquire);
    std::uint32_t queuedBefore = 0;
    if (outputActive) queuedBefore = st.monitorProbe.queuedFrames();
    if (outputActive && appAudio) {
        // How full the streams keep the speaker's queue, which a tail after them keeps to.
        const std::uint32_t sinkFill = s.monitorSink ? s.monitorSink->fill() : 0u;
        st.clock.noteStreamQueued(
            toGraphFrames(queuedBefore, s.output->sampleRate(), s.graphRate.load(std::memory_order_acquire)) + sinkFill);
    }
    const std::int64_t before = counterNow();
    s.graph->process(frames);
    const std::int64_t after = counterNow();
    stats.graphRuns.store(stats.graphRuns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    const double runUs = static_cast<double>(after - before) * st.usPerTick;
    const std::uint32_t graphRate = s.graphRate.load(std::memory_order_acquire);
    if (outputActive) {
        const std::uint32_t buffer = s.output->bufferFrames();
        const std::uint32_t queuedAfter = st.monitorProbe.queuedFrames();
        stats.outputBufferFrames.store(buffer, std::memory_order_relaxed);
        // A speaker held faded out (a park, a stream being replaced) may run dry on purpose.
        if (buffer != 0 && sharedLoad(s.sinkGain) > 0.0f) {
            if (queuedAfter < stats.minQueuedFrames.load(std::memory_order_relaxed)) {
                stats.minQueuedFrames.store(queuedAfter, std::memory_order_relaxed);
            }
            if (queuedBefore == 0) {
                if (onSchedule && stats.starveLatched.load(std::memory_order_relaxed) == 0) {
                    stats.starveLatched.store(1, std::memory_order_relaxed);
                    stats.starveCount.fetch_add(1, std::memory_order_relaxed);
                }
            } else {
                stats.starveLatched.store(0, std::memory_order_relaxed);
            }
        }
        if (st.usPerTick > 0.0 && frames != 0) {
            raiseMax(stats.processMaxUs, runUs);
            if (graphRate != 0) st.window.audioUs += static_cast<double>(frames) * 1000000.0 / graphRate;
        }
        st.sampledMonitorQueue = toGraphFrames(queuedAfter, s.output->sampleRate(), graphRate);
        if (s.monitorSink) {
            st.sampledSinkFill = s.monitorSink->fill();
            st.sampledSkips = s.monitorSink->trimEvents();
            st.sampledSkipFrames = s.monitorSink->trimmedFrames();
            st.sampledServo = s.monitorSink->hasConverter() ? 1u : 0u;
        }
    } else {
        st.sampledMonitorQueue = 0;
        st.sampledSinkFill = 0;
    }
    st.lastRender = after;
    st.meterSkippedUs = 0.0;
    st.renderedInWindow = true;
    st.window.processUs += runUs;
    renderOutputStage(st.stage, frames);
}

// While a stream delivers, the time between its blocks reaches the meters with the next
// block; silence for it as well would count that time twice. A stream that stops delivering
// hands the held-back time to the meters once its gap is longer than a block would be.
void idlePeriod(Engine::Impl& s, LoopState& st, double elapsedUs, std::int64_t now) {
    refreshStageValues(s, st);
    const std::uint32_t graphRate = s.graphRate.load(std::memory_order_acquire);
    const bool ready = s.graphReady.load(std::memory_order_acquire);
    const bool streaming = ready && st.active && st.lastRender != 0 &&
                           static_cast<double>(now - st.lastRender) * st.usPerTick < kStreamGapUs;
    double meterUs = elapsedUs;
    if (streaming) {
        st.meterSkippedUs += elapsedUs;
    } else {
        meterUs += st.meterSkippedUs;
        st.meterSkippedUs = 0.0;
    }
    renderIdlePeriod(st.stage, meterUs, graphRate == 0 ? kFreeRunningRate : graphRate,
                     streaming ? IdleMeters::Held : IdleMeters::Fed);
}

// After a pass whose period left the slowest fresh cables with no frames: the next period
// cannot come before the last of them delivers, so the next wait is for that cable's wake
// event alone (the other cables' wakes would only run passes with no frames), bounded so
// that a writer that stops is seen going stale in time. Only while the devices need no pass
// meanwhile: no bus output runs, and the wait ends well before the monitor output has played
// what it holds (and before a pass would count as a late wake).
void chooseAwaitedCable(Engine::Impl& s, LoopState& st, const PeriodResult& period) {
    st.awaitedCable = -1;
    if (period.awaitedCable < 0 || !st.active) return;
    const auto c = static_cast<std::uint32_t>(period.awaitedCable);
    if (c >= kCables || s.cableWakeEvent[c] == nullptr) return;
    double limitMs = std::min((kStaleWriterUs - period.awaitedQuietUs) / 1000.0, kAwaitMaxMs);
    if (s.outputActive.load(std::memory_order_acquire)) {
        for (const BusOutputView& bus : st.stage.busOutputs) {
            if (bus.active) return;
        }
        const std::uint32_t buffer = st.monitorProbe.bufferFrames();
        const std::uint32_t rate = st.monitorProbe.sampleRate();
        if (buffer == 0 || rate == 0) return;
        const std::uint32_t queued = st.monitorProbe.queuedFrames();
        limitMs = std::min(limitMs, kAwaitBufferShare * static_cast<double>(std::min(queued, buffer)) * 1000.0 / rate);
    }
    if (!(limitMs > static_cast<double>(kActiveWaitMs))) return;
    RenderWaitSet& set = st.awaitWaits;
    set.count = 0;
    set.handles[set.count++] = s.cableWakeEvent[c];
    if (s.parkWakeEvent != nullptr) set.handles[set.count++] = s.parkWakeEvent;
    set.stopIndex = set.count;
    if (s.stopEvent != nullptr) set.handles[set.count++] = s.stopEvent;
    st.awaitMs = static_cast<p::DWORD>(limitMs);
    st.awaitedCable = static_cast<std::int32_t>(c);
    // Another cable than the one whose wake ended the last wait may have signalled for a block
    // this pass already counted (it delivered while the thread waited for that one); the signal
    // would end the wait at once with nothing new. It is taken here. A writer that moved since
    // the period was sized has something new (and signalled before the take): the next pass
    // comes at once.
    if (st.awaitedCable == st.wokenByCable) return;
    p::WaitForSingleObject(s.cableWakeEvent[c], 0);
    const CableSharedHeader* header = st.period.cables[c].header;
    if (header == nullptr || SharedFields::load(header->renderWritePos) != st.clock.writerPosition(c)) st.awaitMs = 0;
}

void renderLoop(Engine::Impl& s, LoopState& st) {
    RenderStatsWords& stats = renderStatsOf(&s);
    for (;;) {
        // 1. Whether the previous render was on schedule for the device.
        const bool outputActive = s.outputActive.load(std::memory_order_acquire);
        const std::int64_t lastRender = outputActive ? st.lastRender : 0;
        bool onSchedule = false;
        if (!st.parkedLastPass && lastRender != 0 && st.usPerTick > 0.0) {
            const std::uint32_t rate = s.outputSampleRate.load(std::memory_order_relaxed);
            const double bufferUs = static_cast<double>(stats.outputBufferFrames.load(std::memory_order_relaxed)) *
                                    1000000.0 / (rate == 0 ? 48000.0 : static_cast<double>(rate));
            onSchedule = bufferUs > static_cast<double>(st.previousStamp - lastRender) * st.usPerTick;
        }

        // 2. Stamp the pass.
        const std::int64_t now = counterNow();
        const double elapsedUs = static_cast<double>(now - st.previousStamp) * st.usPerTick;
        st.previousStamp = now;
        s.renderHeartbeat.store(now, std::memory_order_relaxed);
        s.renderPhase.store(1, std::memory_order_relaxed);
        stats.renderPasses.store(stats.renderPasses.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        st.window.wallUs += elapsedUs;

        // 3. No-device stall; 4. late wake.
        if (!outputActive && !st.parkedLastPass && st.active && elapsedUs > kNoDeviceStallUs) {
            checkNoDeviceStall(s, elapsedUs);
        }
        // An idle wait (50 ms) is no late wake: only passes that waited for a stream count.
        if (outputActive && !st.parkedLastPass && (st.waitedStreaming || st.active)) {
            const std::uint32_t bufferFrames = stats.outputBufferFrames.load(std::memory_order_relaxed);
            const std::uint32_t rate = s.outputSampleRate.load(std::memory_order_relaxed);
            if (bufferFrames != 0 && rate != 0) {
                const double halfBufferUs = static_cast<double>(bufferFrames) * 1000000.0 / rate * 0.5;
                if (halfBufferUs > 0.0 && elapsedUs > 1.5 * halfBufferUs) {
                    stats.lateWakeCount.fetch_add(1, std::memory_order_relaxed);
                }
                raiseMax(stats.lateWakeMaxUs, elapsedUs);
            }
        }

        // 5. Statistics window.
        if (st.window.wallUs >= kWindowUs) closeWindow(s, st);

        // 6. Park.
        if (s.parkRequested.load(std::memory_order_acquire)) {
            while (s.parkRequested.load(std::memory_order_acquire) && s.running.load(std::memory_order_acquire)) {
                const std::uint32_t seq = s.parkRequestSeq.load(std::memory_order_acquire);
                if (s.parkAckSeq.load(std::memory_order_relaxed) != seq) {
                    Engine::Impl::stopAudioThreadProcessing(&s, s.parkResetInstruments.load(std::memory_order_relaxed));
                    s.parkAckSeq.store(seq, std::memory_order_release);
                }
                p::SetEvent(s.parkAckEvent);
                s.renderHeartbeat.store(counterNow(), std::memory_order_relaxed);
                s.renderPhase.store(2, std::memory_order_relaxed);
                // The release sets the wake event; the 1 ms bound keeps the heartbeat and
                // the acknowledgement going meanwhile.
                if (s.parkWakeEvent != nullptr) {
                    p::WaitForSingleObject(s.parkWakeEvent, 1);
                } else {
                    p::Sleep(1);
                }
            }
            st.parkedLastPass = true;
            st.awaitedCable = -1;
            st.wokenByCable = -1;
            st.previousStamp = counterNow();
            if (!s.running.load(std::memory_order_acquire)) return;
            continue;
        }
        const std::uint32_t unpark = s.unparkGeneration.load(std::memory_order_acquire);
        if (unpark != st.viewGeneration) {
            refreshStageViews(s, st);
            st.viewGeneration = unpark;
        }

        // 7-11. Streams and devices.
        if (checkStreamsAndDevices(s) && s.rebuildEvent != nullptr) p::SetEvent(s.rebuildEvent);

        // 12. Activity and the wait set.
        const bool active = computeActive(s);
        if (active != st.active) {
            st.active = active;
            s.renderStreaming.store(active, std::memory_order_release);
            collectWaitHandles(&s, active, st.waits);
            if (active && !st.timerHeld) {
                beginTimerPeriod();
                st.timerHeld = true;
            } else if (!active && st.timerHeld) {
                endTimerPeriod();
                st.timerHeld = false;
            }
        }
        if (unpark != st.unparkGeneration) {
            st.unparkGeneration = unpark;
            collectWaitHandles(&s, st.active, st.waits);
        }

        // 13. Wait.
        st.waitedStreaming = st.waits.count == 0 || st.active;
        const bool awaiting = st.awaitedCable >= 0 && st.active;
        const std::int32_t awaited = st.awaitedCable;
        st.awaitedCable = -1;
        st.wokenByCable = -1;
        if (st.waits.count == 0) {
            p::Sleep(1);
        } else {
            const RenderWaitSet& set = awaiting ? st.awaitWaits : st.waits;
            // A sound's end still held inside is brought out at the active pace, before the
            // device has played what it holds ahead of it.
            const bool tailHeld = !st.active && s.graph && s.graphReady.load(std::memory_order_acquire) &&
                                  (s.graph->holdsTail() || s.graph->holdsAloneTail() || speakerSinkHoldsFrames(s));
            const p::DWORD timeout = awaiting ? st.awaitMs : (st.active || tailHeld ? kActiveWaitMs : kIdleWaitMs);
            const p::DWORD result = p::WaitForMultipleObjects(set.count, set.handles, p::FALSE, timeout);
            if (result == p::WAIT_OBJECT_0 + set.stopIndex && set.stopIndex < set.count) return;
            if (awaiting && result == p::WAIT_OBJECT_0) st.wokenByCable = awaited;
            if (result == p::WAIT_FAILED) {
                collectWaitHandles(&s, st.active, st.waits);
                st.unparkGeneration = s.unparkGeneration.load(std::memory_order_acquire);
                p::Sleep(1);
            }
        }

        // A park requested during the wait comes first: a pass now would only store silence
        // behind the speaker's fade.
        if (s.parkRequested.load(std::memory_order_acquire)) continue;

        // 14. No graph: idle.
        if (!s.graphReady.load(std::memory_order_acquire)) {
            idlePeriod(s, st, elapsedUs, now);
            st.parkedLastPass = false;
        } else {
            // 15. Period size, graph run and output stage.
            fillPeriodInputs(s, st, elapsedUs);
            const PeriodResult period = st.clock.next(st.period, s.inputDriftAdjust, stats);
            sharedStore(s.appAudioFresh, period.appAudioFresh);
            if (period.frames == 0) {
                s.streamingCables = period.streamingCables;
                // Only the device sink has work without frames; the rest of the graph is not run.
                if (s.outputActive.load(std::memory_order_acquire)) s.graph->serviceWithoutFrames();
                // Every sound has ended: what the master limiter and the sink still hold of it
                // comes out now, right behind what the device has queued, without a period that
                // would put silence on the recording sides.
                if (period.soundEnded && s.graph->holdsAloneTail()) {
                    s.graph->playOutAloneTails(kMaxPeriodFrames);
                }
                idlePeriod(s, st, elapsedUs, now);
            } else {
                s.streamingCables = period.streamingCables;
                runGraph(s, st, period.frames, onSchedule, period.appAudioFresh);
            }
            chooseAwaitedCable(s, st, period);
            st.parkedLastPass = false;
        }
        if (!s.running.load(std::memory_order_acquire)) return;
    }
}

}  // namespace

RenderStatsWords& renderStatsOf(Engine::Impl* impl) { return impl->renderStats; }

RenderThreadHooks& renderThreadHooks() {
    static RenderThreadHooks hooks;
    return hooks;
}

std::uint32_t renderTimerResolutionHolders() { return timerHolders.load(std::memory_order_relaxed); }

bool streamChangeNeedsRebuild(std::uint32_t oldRate, std::uint32_t newRate, std::uint32_t graphRate) {
    const bool oldNeeded = oldRate != 0 && oldRate != graphRate;
    const bool newNeeded = newRate != graphRate;
    return oldNeeded != newNeeded || (newNeeded && oldRate != newRate);
}

RenderWindowResult closeRenderWindow(const RenderWindowSums& sums) {
    RenderWindowResult result;
    if (sums.wallUs > 0.0) result.dspLoad = static_cast<float>(std::clamp(sums.processUs / sums.wallUs, 0.0, 4.0));
    result.overrun = sums.audioUs > 0.0 && sums.audioUs < sums.processUs;
    return result;
}

void collectWaitHandles(Engine::Impl* impl, bool active, RenderWaitSet& set) {
    set.count = 0;
    for (std::uint32_t c = 0; c < kCables; ++c) {
        if (impl->cableWakeEvent[c] != nullptr && set.count < kMaxRenderWaitHandles) {
            set.handles[set.count++] = impl->cableWakeEvent[c];
        }
    }
    // The stand-in output stream paces by its free space and offers no buffer event, so
    // only the wake events and the stop event are waited on.
    (void)active;
    if (impl->parkWakeEvent != nullptr && set.count < kMaxRenderWaitHandles) set.handles[set.count++] = impl->parkWakeEvent;
    set.stopIndex = set.count;
    if (impl->stopEvent != nullptr && set.count < kMaxRenderWaitHandles) set.handles[set.count++] = impl->stopEvent;
}

void renderThreadMain(Engine::Impl* impl) {
    Engine::Impl& s = *impl;
    RenderStatsWords& stats = renderStatsOf(impl);

    requestPluginStackGuarantee("render thread");
    const StackResidency stack = lockCurrentThreadStack();
    if (stack.lockedBytes != 0) {
        logNarrow("[Residency] render thread stack: %zu KB locked\n", static_cast<std::size_t>(stack.lockedBytes / 1024u));
    } else {
        logNarrow("[Residency] render thread stack: not locked (error %lu)\n", static_cast<unsigned long>(stack.error));
    }
    _mm_setcsr(_mm_getcsr() | 0x8040u);

    auto st = std::make_unique<LoopState>();  // before the loop: the loop allocates nothing
    p::LARGE_INTEGER frequency{};
    p::QueryPerformanceFrequency(&frequency);
    st->usPerTick = frequency.QuadPart > 0 ? 1000000.0 / static_cast<double>(frequency.QuadPart) : 0.0;
    st->previousStamp = counterNow();

    p::DWORD taskIndex = 0;
    p::HANDLE task = p::AvSetMmThreadCharacteristicsW(u"Pro Audio", &taskIndex);
    std::uint32_t mmcss = 2;
    if (task == nullptr) {
        taskIndex = 0;
        task = p::AvSetMmThreadCharacteristicsW(u"Audio", &taskIndex);
        mmcss = 1;
    }
    if (task != nullptr) {
        p::AvSetMmThreadPriority(task, p::AVRT_PRIORITY_HIGH);
    } else {
        mmcss = 0;
        p::SetThreadPriority(p::GetCurrentThread(), p::THREAD_PRIORITY_TIME_CRITICAL);
    }
    stats.renderMmcssTask.store(mmcss, std::memory_order_relaxed);

    collectWaitHandles(impl, false, st->waits);
    st->unparkGeneration = s.unparkGeneration.load(std::memory_order_acquire);
    st->clock.resetWindow();
    st->sampledServo = 1;
    refreshStageViews(s, *st);
    st->viewGeneration = st->unparkGeneration;

    if (renderThreadHooks().loopStarted != nullptr) renderThreadHooks().loopStarted();
    if (s.running.load(std::memory_order_acquire)) renderLoop(s, *st);
    if (renderThreadHooks().loopEnded != nullptr) renderThreadHooks().loopEnded();

    // Exit.
    if (!s.parkRequested.load(std::memory_order_acquire) ||
        s.parkAckSeq.load(std::memory_order_acquire) != s.parkRequestSeq.load(std::memory_order_acquire)) {
        Engine::Impl::stopAudioThreadProcessing(impl, true);
        s.parkAckSeq.store(s.parkRequestSeq.load(std::memory_order_acquire), std::memory_order_release);
    }
    s.renderPhase.store(0, std::memory_order_relaxed);
    s.renderStreaming.store(false, std::memory_order_release);
    if (task != nullptr) p::AvRevertMmThreadCharacteristics(task);
    if (st->timerHeld) endTimerPeriod();
    if (s.parkAckEvent != nullptr) p::SetEvent(s.parkAckEvent);
    if (stack.lockedBytes != 0) {
        unlockResidentRegion(stack.region);
        releaseWorkingSetReservation(stack.lockedBytes);
    }
}

void renderThreadEntry(Engine::Impl* impl) {
    try {
        renderThreadMain(impl);
    } catch (...) {
        impl->graphReady.store(false, std::memory_order_release);
        impl->monitorMixer.store(nullptr, std::memory_order_release);
        if (impl->parkRequested.load(std::memory_order_acquire)) AbortGraphMutation(impl);
        if (impl->parkAckEvent != nullptr) p::SetEvent(impl->parkAckEvent);
        logNarrow("[Engine] FATAL: audio thread C++ exception; requesting clean restart\n");
        p::TerminateProcess(p::GetCurrentProcess(), kRenderExceptionExitCode);
    }
}

}  // namespace kova
