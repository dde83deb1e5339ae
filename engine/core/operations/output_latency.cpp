// The monitor output's latency target: storing it, applying it by reopening the stream
// under a park, reporting it with the audio-health texts, and the manual monitor resync.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "engine/core/device_layer.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/operations/graph_gate.h"
#include "engine/core/operations/output_latency.h"
#include "engine/process/engine_log.h"
#include "engine/process/manifest/latency_preference.h"
#include "kova/platform/clock.h"
#include "kova/platform/sync/sync.h"

namespace kova {

using Outcome = Engine::GraphMutationOutcome;

namespace {

const char* stressText(std::uint8_t stress) {
    switch (stress) {
        case 1: return "system";
        case 2: return "graph";
        default: return "none";
    }
}

void clearHealthDetail(Engine::Impl& s) { Engine::Impl::setHealthDetail(&s, std::string(), HealthDetailRecord{}); }

}  // namespace

void resetLatencyState(Engine::Impl* impl, const LatencyPreference& preference) {
    if (impl == nullptr) return;
    Engine::Impl& s = *impl;
    s.latencyPreference = preference;
    sharedStore(s.adaptiveMs, 0u);
    s.audioHealthAdvice.reset();
    s.stress.store(0, std::memory_order_relaxed);
    sharedStore(s.targetMsInForce, preference.targetMs);
    sharedStore(s.adaptiveInForce, preference.adaptive);
}

namespace {

// Waits until `output` holds at most `frames` for the device to play and, while the render
// thread runs (`sinkToo`), the sink nothing that has yet to reach it. The device plays whole
// periods, and what the sink's ring still holds reaches it only at a later pass: the wait ends
// on what they hold, not after a time reckoned from it (bounded by twice that time and a margin).
void playOutTo(Engine::Impl& s, WasapiOutput& output, std::uint64_t frames, bool sinkToo) {
    const std::uint32_t buffer = output.bufferFrames();
    const std::uint32_t rate = output.sampleRate();
    if (buffer == 0 || rate == 0) return;
    const auto held = [&] {
        const std::uint32_t writable = output.writableFrames();
        return static_cast<std::uint64_t>(writable < buffer ? buffer - writable : 0u) +
               (sinkToo ? s.monitorSink->pendingFrames() : 0u);
    };
    constexpr std::uint64_t kMarginMs = 20;
    constexpr std::uint64_t kLongestMs = 500;
    const std::uint64_t bound = std::min(held() * 2000u / rate + kMarginMs, kLongestMs);
    const std::uint64_t start = platform::GetTickCount64();
    while (held() > frames && platform::GetTickCount64() - start < bound) platform::Sleep(1);
}

// Before the park of a change that replaces the monitor stream, with the new stream already
// opened aside: the speaker fades out and the device plays what it held up to the fade's end,
// all but its last period, which it plays while the park builds the graph for the new stream.
// The render thread runs on meanwhile, so the cables' recording sides never wait for the
// device, and what it renders for the speaker is kept for the new stream (up to its buffer,
// `nextBufferFrames`), which starts with it. False when nothing streams or the fade did not
// end (the park then stops the stream at once).
bool fadeAndPlayOut(Engine::Impl& s, std::uint32_t nextBufferFrames) {
    if (!s.monitorSink || s.sinkFadeEvent == nullptr || !s.graphReady.load(std::memory_order_acquire) ||
        !s.renderStreaming.load(std::memory_order_acquire))
        return false;
    WasapiOutput& output = *s.output;
    const std::uint32_t rate = output.sampleRate();
    if (output.bufferFrames() == 0 || rate == 0) return false;
    platform::ResetEvent(s.sinkFadeEvent);
    s.monitorSink->holdForNextStream(nextBufferFrames);
    sharedStore(s.sinkGain, 0.0f);
    constexpr platform::DWORD kFadeWaitMs = 50;
    if (platform::WaitForSingleObject(s.sinkFadeEvent, kFadeWaitMs) != platform::WAIT_OBJECT_0) return false;
    // A period, so that the park lasts no longer than its build would.
    playOutTo(s, output, rate / 100u, true);
    return true;
}

}  // namespace

bool Engine::Impl::applyOutputLatency(std::uint32_t targetMs, Outcome* outcome) {
    if (outcome != nullptr) *outcome = Outcome::NotCommitted;
    const std::uint32_t previousMs = output->latencyTargetMs();
    if (!outputActive.load(std::memory_order_acquire)) {
        output->setLatencyTargetMs(targetMs);
        if (outcome != nullptr) *outcome = Outcome::Committed;
        return false;
    }
    if (targetMs == previousMs) {
        if (outcome != nullptr) *outcome = Outcome::Committed;
        return true;
    }
    const std::u16string deviceId = output->deviceId();
    // The stream at the new target is opened while the old one still plays. When the device
    // refuses it (one stream at a time), the park closes the old one and opens the device at
    // the target; only when that fails too is the previous target restored.
    auto fresh = std::make_unique<WasapiOutput>();
    fresh->setLatencyTargetMs(targetMs);
    if (!fresh->open(deviceId.empty() ? nullptr : deviceId.c_str())) fresh.reset();
    // A device that takes one stream at a time opens its new one only in the park: its buffer
    // is taken as the target's.
    const std::uint32_t nextBuffer =
        fresh != nullptr ? fresh->bufferFrames()
                         : static_cast<std::uint32_t>(static_cast<std::uint64_t>(output->sampleRate()) *
                                                      std::max(targetMs, 20u) / 1000u);
    // The old stream plays on until the park: a park that cannot be had leaves it playing.
    const bool faded = fadeAndPlayOut(*this, nextBuffer);
    if (!EnterGraphMutation(this, false)) return false;
    bool built = false;
    {
        GraphMutationScope scope(this);
        bool opened = false;
        if (fresh != nullptr) {
            // The old stream plays its last frames from `fresh` while the graph is built.
            output->swapStream(*fresh);
            adoptMonitorStream();
            built = buildAndPublishGraph();
            if (faded) playOutTo(*this, *fresh, 0, false);
            fresh->stop();
            // Started last and without a buffer of silence: its first period comes with the
            // first pass after the release, with what the sink kept for it (primed briefly only
            // where that falls short).
            opened = output->start(false);
            if (opened && monitorSink) monitorSink->primeShortly();
        }
        if (!opened) {
            if (fresh == nullptr && faded) playOutTo(*this, *output, 0, false);
            closeMonitorStream();
            output->setLatencyTargetMs(targetMs);
            opened = openMonitorStream(deviceId);
            if (!opened) {
                logNarrow("[Engine] Latency reopen at %u ms failed — restoring %u ms\n", targetMs, previousMs);
                output->setLatencyTargetMs(previousMs);
                opened = openMonitorStream(deviceId);
            }
            if (opened) {
                adoptMonitorStream();
            } else {
                outputActive.store(false, std::memory_order_release);
            }
            built = buildAndPublishGraph();
        }
        scope.release();
    }
    // The old stream closes after the park, while the new one plays.
    if (fresh != nullptr) fresh->close();
    fresh.reset();
    if (outcome != nullptr) *outcome = built ? Outcome::Committed : Outcome::CommittedGraphFailed;
    if (!outputActive.load(std::memory_order_acquire)) {
        requestDeviceRecovery();
        return false;
    }
    logNarrow("[Engine] Output latency: requested %u ms, negotiated %u frames (%u ms @ %u Hz)\n",
              output->latencyTargetMs(), output->bufferFrames(), outputBufferMs(this), output->sampleRate());
    return built;
}

bool Engine::setAudioLatency(std::uint32_t targetMs, bool adaptive, std::string* error, GraphMutationOutcome* outcome) {
    if (outcome != nullptr) *outcome = Outcome::NotCommitted;
    if (targetMs > kMaxLatencyTargetMs) {
        if (error != nullptr) {
            char text[96];
            std::snprintf(text, sizeof text, "latency target must be 0 (device default) or %u-%u ms", 1u,
                          kMaxLatencyTargetMs);
            *error = text;
        }
        return false;
    }
    if (impl_ == nullptr) {
        if (error != nullptr) *error = kEngineNotInitialized;
        return false;
    }
    Impl& s = *impl_;
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    const LatencyPreference preference{targetMs, adaptive};
    if (!saveLatencyPreference(preference)) {
        if (error != nullptr) *error = "could not save the latency preference";
        return false;
    }
    resetLatencyState(impl_, preference);
    s.applyOutputLatency(targetMs, outcome);
    clearHealthDetail(s);
    return true;
}

AudioLatencyReport Engine::getAudioLatency() {
    AudioLatencyReport report;
    if (impl_ == nullptr) return report;
    Impl& s = *impl_;
    report.targetMs = sharedLoad(s.targetMsInForce);
    report.adaptive = sharedLoad(s.adaptiveInForce);
    report.adaptiveMs = sharedLoad(s.adaptiveMs);
    report.requestedMs = s.output->latencyTargetMs();
    report.effectiveMs = Impl::outputBufferMs(impl_);
    report.bufferFrames = s.devices->monitorBufferFrames();
    report.sampleRate = s.devices->monitorSampleRate();
    report.stress = stressText(s.stress.load(std::memory_order_relaxed));
    {
        std::lock_guard<std::mutex> lock(s.healthDetailMutex);
        report.detail = s.healthDetail;
        report.detailKind = s.healthDetailKind;
        report.detailMs = s.healthDetailMs;
        report.headroomPct = s.headroomPct;
        report.stallMs = s.stallMs;
    }
    {
        std::lock_guard<std::mutex> lock(s.resyncMutex);
        report.resyncDetail = s.resyncDetail;
        report.resyncKind = s.resyncKind;
    }
    report.resyncExcessMs = s.resyncExcessMs.load(std::memory_order_relaxed);
    report.resyncEvents = s.resyncEvents.load(std::memory_order_relaxed);
    return report;
}

void recordMonitorResync(Engine::Impl* impl, std::uint32_t lagMs, const char* text, const char* kind) {
    impl->resyncEvents.fetch_add(1, std::memory_order_acq_rel);
    impl->resyncExcessMs.store(lagMs, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(impl->resyncMutex);
    impl->resyncDetail = text;
    impl->resyncKind = kind;
}

bool Engine::resyncMonitor(std::uint32_t* droppedMs) {
    if (impl_ == nullptr) return false;
    Impl& s = *impl_;
    const std::uint32_t lag = s.monitorLagMs.load(std::memory_order_relaxed);
    if (droppedMs != nullptr) *droppedMs = lag;
    if (!Impl::resyncUnderPark(impl_)) return false;
    char text[192];
    if (lag > 0) {
        std::snprintf(text, sizeof text,
                      "Monitor audio had fallen %u ms behind; resynced it to within one device buffer of baseline.", lag);
    } else {
        std::snprintf(text, sizeof text, "Resynced monitor audio to within one device buffer of baseline.");
    }
    recordMonitorResync(impl_, lag, text, "manual");
    logNarrow("[SHM] monitor resync (manual): dropped ~%u ms of stale app audio\n", lag);
    return true;
}

}  // namespace kova
