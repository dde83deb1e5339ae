/*
 * Looks up instrument parameters, passes duck requests from the session router into atomics, and
 * copies output and health facts into fields guarded by a mutex. Each routine accepts a null
 * engine or instrument and then does nothing or returns null or 0.
 */
#include "engine/core/engine_support.h"

#include <cstring>
#include <mutex>

#include "engine/core/device_layer.h"


namespace kova {

PluginParam* findInstrumentParam(instruments::IInstrument* instrument, const char* id) {
    if (instrument == nullptr || id == nullptr) return nullptr;
    const std::uint32_t count = instrument->numParameters();
    for (std::uint32_t i = 0; i < count; ++i) {
        PluginParam* param = instrument->parameter(i);
        if (param == nullptr || param->id == nullptr) continue;
        if (std::strcmp(param->id, id) == 0) return param;
    }
    return nullptr;
}

void InstallRouteDuckHook(Engine::Impl* impl) {
    if (impl == nullptr || !impl->sessionRouter) return;
    // The hook keeps the raw pointer, so the engine state must outlive every call the router
    // makes.
    impl->sessionRouter->setRouteDuckHook([impl](std::uint32_t cable, bool duck) {
        if (cable >= kCables) return;
        impl->cableDuckRequested[cable].store(duck ? 1u : 0u, std::memory_order_release);
    });
}

void Engine::Impl::publishOutputSelection(Impl* impl) {
    if (impl == nullptr) return;
    // One lock covers id and name, so a reader holding statusMutex never sees them from different
    // selections.
    std::lock_guard<std::mutex> lock(impl->statusMutex);
    impl->publishedOutputDeviceId = impl->selectedOutputDeviceId;
    impl->publishedOutputDeviceName = impl->selectedOutputDeviceName;
}

std::uint32_t Engine::Impl::outputBufferMs(Impl* impl) {
    if (impl == nullptr) return 0;
    const std::uint64_t frames = impl->devices->monitorBufferFrames();
    const std::uint64_t rate = impl->devices->monitorSampleRate();
    if (frames == 0 || rate == 0) return 0;
    // Rounds up in 64 bits: 480 frames at 44100 Hz are 10.9 ms and give 11.
    return static_cast<std::uint32_t>((frames * 1000u + rate - 1u) / rate);
}

void Engine::Impl::setHealthDetail(Impl* impl, const std::string& text, const HealthDetailRecord& detail) {
    if (impl == nullptr) return;
    std::lock_guard<std::mutex> lock(impl->healthDetailMutex);
    impl->healthDetail = text;
    impl->healthDetailKind = detail.kind != nullptr ? detail.kind : "none";
    impl->healthDetailMs = detail.ms;
    impl->headroomPct = detail.headroomPct;
    impl->stallMs = detail.stallMs;
}

}  // namespace kova
