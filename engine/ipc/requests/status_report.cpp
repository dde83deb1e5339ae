// "getStatus": the engine's published state read field by field, under no lock but short
// leaf locks for copies, so that it answers while any command holds the dispatch lock.
#include "engine/ipc/requests/status_report.h"

#include <mutex>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/workers/engine_render_stats.h"
#include "engine/driver/wasapi_output.h"
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/transport/text_conversion.h"
#include "engine/process/persistence/json.h"
#include "kova/platform/clock.h"

namespace kova {

namespace p = kova::platform;

namespace {

// Milliseconds a command may hold the dispatch lock and still count as merely busy; 1999 is busy,
// 2000 is not.
constexpr std::uint64_t kBusyLimitMs = 2000;

}  // namespace

// Judges by name and age alone, so both must come from one copy of the record. A setRoute at 2500
// ms gives longRunning, a setMute at 2500 ms gives stalled, and either at 1500 ms gives busy.
const char* dispatchBusyState(std::string_view command, std::uint64_t busyMs) {
    // Both conditions are needed: a command in its first millisecond has a name and a time of 0,
    // and is busy rather than idle.
    if (command.empty() && busyMs == 0) return "idle";
    if (busyMs < kBusyLimitMs) return "busy";
    if (command == "loadPluginPreset" || command == "setRoute") return "longRunning";
    return "stalled";
}

// Reached from handleRequest without the dispatch lock, so nothing here may wait for that lock,
// and the members may come from slightly different moments. With no Impl the reads fall back to
// false, 0, -1 or empty text, so a reply still goes out.
std::string PipeServer::handleGetStatus(const std::string& request) {
    (void)request;  // no member is read
    Engine::Impl* impl = engine.impl();
    JsonWriter w;
    w.beginObject();
    w.key("ok");
    w.boolean(true);
    w.key("data");
    w.beginObject();
    auto flag = [&](const char* key, bool value) {
        w.key(key);
        w.boolean(value);
    };
    auto count = [&](const char* key, std::uint64_t value) {
        w.key(key);
        w.uint64(value);
    };
    auto text = [&](const char* key, const std::u16string& value) {
        w.key(key);
        w.string(wideToUtf8(value));
    };

    flag("running", impl != nullptr && impl->running.load());
    flag("controlReady", impl != nullptr && impl->controlReady.load());
    flag("graphReady", impl != nullptr && impl->graphReady.load());
    flag("graphBuildFailed", impl != nullptr && impl->graphBuildFailed.load());
    count("graphBuildFailedCount", impl != nullptr ? impl->graphBuildFailureCount.load() : 0);
    flag("wasapiReady", impl != nullptr && impl->outputActive.load());
    count("cableCount", impl != nullptr ? impl->mappedCableCount.load() : 0);

    const std::uint64_t now = p::GetTickCount64();
    DispatchInFlight::Copy busy;
    // A read that met a write at each attempt leaves the copy cleared, and the reply then says
    // idle.
    inFlight.read(busy);
    // The clock was read before the record, so a command starting in between can have the later
    // tick. With startTick 5000 and now 4990 the unsigned difference would wrap to a huge value;
    // it is reported as 0.
    const std::uint64_t busyMs = busy.active && now > busy.startTick ? now - busy.startTick : 0;
    count("dispatchBusyMs", busyMs);
    w.key("dispatchInFlightCmd");
    w.string(busy.command);
    w.key("dispatchBusyState");
    w.string(dispatchBusyState(busy.command, busyMs));

    const LoadProgress load = impl != nullptr ? engine.getLoadProgress() : LoadProgress{};
    w.key("loadProgress");
    w.beginObject();
    flag("active", load.active);
    w.key("generation");
    // Sent as text, unlike the counters around it.
    w.string(std::to_string(load.generation));
    count("cable", load.cable);
    w.key("kind");
    // An empty kind is reported as plugin and, below, an empty phase as complete, so a client
    // meets no empty string in either.
    w.string(load.kind.empty() ? "plugin" : load.kind);
    if (!load.instanceId.empty()) {
        w.key("instanceId");
        w.string(load.instanceId);
    }
    w.key("name");
    w.string(load.name);
    w.key("phase");
    w.string(load.phase.empty() ? "complete" : load.phase);
    w.key("progress");
    if (load.hasProgress) {
        w.number(load.progress, 3, 0.0f);
    } else {
        // null goes straight into the buffer, past the writer's own calls, so the comma flag is
        // set by hand; otherwise indeterminate would follow without a comma.
        w.out += "null";
        w.needComma = true;
    }
    flag("indeterminate", load.indeterminate);
    // The same holds for this closing brace, with wasapiRate coming next.
    w.out.push_back('}');
    w.needComma = true;

    WasapiOutput* output = impl != nullptr ? impl->output.get() : nullptr;
    count("wasapiRate", output != nullptr ? output->sampleRate() : 0);
    count("wasapiChannels", output != nullptr ? output->channels() : 0);
    count("wasapiBitsPerSample", output != nullptr ? output->bitsPerSample() : 0);
    count("wasapiBufferFrames", output != nullptr ? output->bufferFrames() : 0);
    auto fraction = [&](const char* key, float value, int decimals) {
        w.key(key);
        w.number(value, decimals, 0.0f);
    };
    fraction("dspLoad", impl != nullptr ? impl->renderStats.dspLoad.load() : 0.0f, 4);
    fraction("pathLatencyMs", impl != nullptr ? impl->renderStats.pathLatencyMs.load() : 0.0f, 2);
    count("dspLatencyFrames", impl != nullptr ? impl->dspLatencyFrames.load() : 0);
    count("graphRate", impl != nullptr ? impl->graphRate.load() : 0);
    count("sinkDropEvents", impl != nullptr ? sharedLoad(impl->monitorSinkDropEvents) : 0);
    count("sinkDroppedFrames", impl != nullptr ? sharedLoad(impl->monitorSinkDroppedFrames) : 0);
    RenderStatsSnapshot stats;
    // This group is left out as a whole when the snapshot can't be read, so a client must treat
    // its members as optional rather than expect zeros.
    if (readEngineRenderStats(impl, stats)) {
        fraction("sinkQueueMs", stats.sinkQueueMs, 2);
        count("sinkQueueSkips", stats.sinkQueueSkips);
        count("sinkQueueSkipFrames", stats.sinkQueueSkipFrames);
        flag("monitorSinkServoActive", stats.monitorSinkServoActive);
        count("latencyResetEvents", stats.latencyResetEvents);
        count("monitorResyncExcessMs", stats.monitorResyncExcessMs);
        count("rtStarveEvents", stats.rtStarveEvents);
        count("rtCallbackOverruns", stats.rtCallbackOverruns);
        count("rtLateWakeEvents", stats.rtLateWakeEvents);
        count("sinkStepEvents", stats.sinkStepEvents);
        // Both maxima are kept in microseconds.
        fraction("rtCallbackMaxMs", static_cast<float>(stats.rtCallbackMaxMs * 0.001), 2);
        fraction("rtWakeLateMaxMs", static_cast<float>(stats.rtWakeLateMaxMs * 0.001), 2);
        fraction("sinkStepMax", stats.sinkStepMax, 3);
        fraction("rtMinHeadroomFrac", stats.rtMinHeadroomFrac, 3);
        count("rtStallMs", stats.rtStallMs);
        count("rtStallMaxMsWindow", stats.rtStallMaxMsWindow);
        count("graphMutationWaitMs", stats.graphMutationWaitMs);
        count("rtLivenessState", stats.rtLivenessState);
        count("renderMmcssTask", stats.renderMmcssTask);
        count("captureMmcssUnregistered", stats.captureMmcssUnregistered);
        count("busSinkDroppedFrames", stats.busSinkDroppedFrames);
        count("busSinkDropEvents", stats.busSinkDropEvents);
        count("memPrivateBytes", stats.memPrivateBytes);
        count("memWorkingSetBytes", stats.memWorkingSetBytes);
        count("memPeakWorkingSetBytes", stats.memPeakWorkingSetBytes);
        count("pdcUnknownCableMask", stats.pdcUnknownCableMask);
        count("pluginDegradedCableMask", stats.pluginDegradedCableMask);
        count("pluginModelMissingCableMask", stats.pluginModelMissingCableMask);
    }
    w.key("monitorBus");
    // Written as a signed number because -1 stands for no Impl.
    w.int64(impl != nullptr ? impl->effectiveMonitorBus.load() : -1);

    const std::u16string openName = output != nullptr ? output->deviceName() : std::u16string();
    const std::u16string openId = output != nullptr ? output->deviceId() : std::u16string();
    text("outputDevice", openName);
    text("outputDeviceId", openId);
    std::u16string desiredId;
    std::u16string desiredName;
    if (impl != nullptr) {
        // Both strings are copied under one lock, so no writer holding it can come between them;
        // the UTF-8 conversion waits until after release.
        std::lock_guard lock(impl->statusMutex);
        desiredId = impl->selectedOutputDeviceId;
        desiredName = impl->selectedOutputDeviceName;
    }
    text("desiredOutputDeviceId", desiredId);
    text("desiredOutputDeviceName", desiredName);
    const bool outputReady = impl != nullptr && impl->outputActive.load();
    // Needs a saved choice, an active output and the open device being the saved one. If another
    // device is open the ids differ, and this is false even while wasapiReady is true.
    flag("desiredOutputDeviceAvailable", !desiredId.empty() && outputReady && openId == desiredId);
    // The saved output choice exists but could not be read.
    const bool preferenceError = impl != nullptr && impl->preferredOutputMissing.load();
    // An empty saved id alone would read as following the default; the error flag rules that out
    // when a choice was saved but couldn't be read.
    flag("followingSystemDefaultOutput", desiredId.empty() && !preferenceError);
    flag("outputPreferenceError", preferenceError);
    w.out += "}}";
    return w.out;
}

}  // namespace kova
