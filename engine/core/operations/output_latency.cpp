// The monitor output's latency target: storing it, applying it by reopening the stream
// under a park, reporting it with the audio-health texts, and the manual monitor resync.
#include <cstdio>
#include <mutex>

#include "engine/core/device_layer.h"
#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/operations/graph_gate.h"
#include "engine/core/operations/output_latency.h"
#include "engine/process/engine_log.h"
#include "engine/process/manifest/latency_preference.h"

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
    if (!EnterGraphMutation(this, false)) return false;
    bool built = false;
    {
        GraphMutationScope scope(this);
        closeMonitorStream();
        output->setLatencyTargetMs(targetMs);
        bool opened = openMonitorStream(deviceId);
        if (!opened) {
            logNarrow("[Engine] Latency reopen at %u ms failed — restoring %u ms\n", targetMs, previousMs);
            output->setLatencyTargetMs(previousMs);
            opened = openMonitorStream(deviceId);
        }
        if (opened) adoptMonitorStream();
        built = buildAndPublishGraph();
        scope.release();
    }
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
