// The engine's single state object. Every per-cable structure is a fixed array of ten.
//
// Lock order: the pipe's dispatch lock, then engineMutex (recursive), then
// hostedStateMutex, then the state-file lock; mixMutex, statusMutex, loadProgressMutex,
// the residency lock and each device's own lock are taken last and held briefly. The
// render thread takes none of them: structural changes reach it only through the park of
// the graph-mutation gate (graph_gate.h). Words the render thread or other threads read
// without a lock are atomics; the few plain words that the render-side objects reach
// through pointers (marked "shared") are read and written with std::atomic_ref on every
// thread (sharedLoad, sharedStore).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/dsp/loudness_meter.h"
#include "engine/core/engine_types.h"
#include "engine/core/graph/audio_graph.h"
#include "engine/core/nodes/cable_source_node.h"
#include "engine/core/nodes/capture_source_node.h"
#include "engine/core/nodes/converter_node.h"
#include "engine/core/nodes/mixer_node.h"
#include "engine/core/nodes/output_sink_node.h"
#include "engine/core/render/cable_path_fade.h"
#include "engine/core/render/capture_writer.h"
#include "engine/core/render/output_stage.h"
#include "engine/core/render/render_stats.h"
#include "engine/driver/driver_ipc.h"
#include "engine/driver/residency.h"
#include "engine/driver/wasapi_capture.h"
#include "engine/driver/wasapi_output.h"
#include "engine/effects/limiter.h"
#include "engine/effects/plugin_chain.h"
#include "engine/hosting/hosts/hosted_state_book.h"
#include "engine/hosting/instruments/instrument_source_node.h"
#include "engine/hosting/instruments/midi_event_ring.h"
#include "engine/hosting/instruments/midi_input.h"
#include "engine/process/audio_health.h"
#include "engine/process/manifest/latency_preference.h"
#include "engine/routing/audio_session_router.h"
#include "kova/platform/base.h"

namespace kova {

class Engine;
class EngineDeviceLayer;

// Access to the plain words shared with render-side objects through pointers.
template <class T>
T sharedLoad(const T& word) {
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_acquire);
}
template <class T>
void sharedStore(T& word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_release);
}

constexpr std::size_t kCables = kEngineCableCount;
constexpr std::size_t kBuses = kEngineBusCount;

// FNV-1a 64 of the id bytes: the bus table's hash.
struct BusIdHash {
    std::size_t operator()(const std::string& id) const noexcept;
};
using BusTable = std::unordered_map<std::string, BusState, BusIdHash>;

// A bus's own output device.
struct BusOutputBinding {
    std::u16string deviceId;  // empty = none
    std::unique_ptr<WasapiOutput> output;
    std::unique_ptr<WasapiSinkNode> sink;  // feeds `output`
    std::vector<float> scratch;
    std::uint32_t channels = 0;
    std::atomic<bool> active{false};
};

// The detail figures the status reply shows beside the audio-health text.
struct HealthDetailRecord {
    const char* kind = "none";  // static text
    double ms = 0.0;
    std::uint32_t headroomPct = 0;
    std::uint32_t stallMs = 0;
};

struct EngineImpl {
    using Impl = EngineImpl;

    EngineImpl();
    ~EngineImpl();
    EngineImpl(const EngineImpl&) = delete;
    EngineImpl& operator=(const EngineImpl&) = delete;

    Engine* facade = nullptr;  // the engine this state belongs to (the pipe server serves it)

    // --- Driver link and output.
    std::unique_ptr<DriverIpc> driver;
    std::unique_ptr<WasapiOutput> output;  // the monitor output device
    // How the engine reaches the mappings, the monitor output, the captures and the nodes
    // around them (device_layer.h).
    std::unique_ptr<EngineDeviceLayer> devices;
    std::unique_ptr<AudioGraph> graph;
    std::atomic<bool> running{false};
    platform::HANDLE stopEvent = nullptr;     // manual reset: the render thread's stop signal
    platform::HANDLE renderThread = nullptr;  // waitable; signalled when the thread has ended

    // --- Cable mapping.
    std::atomic<std::uint32_t> mappedCableCount{0};
    std::atomic<bool> cableMapped[kCables] = {};
    std::atomic<std::uint32_t> cableRate[kCables] = {};  // 0 = no stream yet: the graph rate applies
    std::atomic<std::uint32_t> cableChannels[kCables] = {};
    platform::HANDLE cableWakeEvent[kCables] = {};
    bool cableWakeRegistered[kCables] = {};

    // --- Monitor output state.
    std::atomic<bool> outputActive{false};
    std::atomic<std::uint32_t> outputChannels{0};
    std::atomic<std::uint32_t> outputSampleRate{0};
    std::u16string selectedOutputDeviceId;
    std::u16string selectedOutputDeviceName;
    std::mutex statusMutex;
    std::u16string publishedOutputDeviceId;    // under statusMutex
    std::u16string publishedOutputDeviceName;  // under statusMutex
    std::atomic<bool> preferredOutputMissing{false};

    // --- Render statistics, monitor sink and master.
    RenderStatsWords renderStats;  // this engine's own: a second engine in the process counts apart
    std::uint64_t monitorSinkDroppedFrames = 0;  // shared
    std::uint64_t monitorSinkDropEvents = 0;     // shared
    std::unique_ptr<WasapiSinkNode> monitorSink;  // made on first need, kept across builds
    std::unique_ptr<LimiterPlugin> masterLimiter;
    std::atomic<std::uint32_t> masterNodeId{500};
    float sinkGain = 1.0f;         // shared: 0 fades the monitor sink out
    float sinkCurrentGain = 1.0f;  // shared: where the sink's fade is
    platform::HANDLE sinkFadeEvent = nullptr;  // manual reset: the fade-out reached silence
    bool appAudioFresh = false;    // shared
    std::atomic<std::uint32_t> dspLatencyFrames{0};
    std::atomic<bool> pdcUnknown[kCables] = {};
    bool pdcUnknownLogged[kCables] = {};

    // --- Graph state.
    std::atomic<bool> graphReady{false};
    std::atomic<std::uint32_t> graphRate{0};
    std::atomic<std::uint32_t> graphChannels{0};
    std::atomic<bool> graphBuildFailed{false};
    // Publish sequence in bits 2 and up (steps of 4), the last outcome in bits 0-1.
    std::atomic<std::uint64_t> graphStateWord{0};
    std::atomic<std::uint64_t> lastGraphBuildFailureTick{0};
    std::atomic<std::uint32_t> graphBuildFailureCount{0};
    // Liveness of the render thread, for the park waiter and the watchdog.
    std::atomic<std::int64_t> renderHeartbeat{0};     // performance-counter stamp
    std::atomic<std::uint32_t> renderPhase{0};        // 0 stopped, 1 running, 2 parked
    std::atomic<std::int64_t> mutationWaitStart{0};   // 0 = nobody waits for a park
    std::atomic<std::uint32_t> watchdogStallMs{0};
    std::atomic<std::uint32_t> renderLiveness{0};
    std::atomic<std::uint32_t> worstStallMs{0};
    std::atomic<std::int64_t> qpcFrequency{0};

    // --- Latency preference and audio health.
    LatencyPreference latencyPreference;
    AudioHealthAdvice audioHealthAdvice;
    std::uint32_t adaptiveMs = 0;       // shared: the latency report reads it without a lock
    std::uint32_t targetMsInForce = 0;  // shared
    bool adaptiveInForce = false;       // shared
    std::atomic<std::uint8_t> stress{0};
    std::mutex healthDetailMutex;
    std::string healthDetail;                 // under healthDetailMutex
    const char* healthDetailKind = "none";    // under healthDetailMutex
    double healthDetailMs = 0.0;              // under healthDetailMutex
    std::uint32_t headroomPct = 0;            // under healthDetailMutex
    std::uint32_t stallMs = 0;                // under healthDetailMutex
    std::mutex resyncMutex;
    std::string resyncDetail;                 // under resyncMutex
    const char* resyncKind = "none";          // under resyncMutex
    std::atomic<std::uint64_t> resyncEvents{0};
    std::atomic<std::uint32_t> resyncExcessMs{0};
    // Monitor-lag tracker; cleared at every release of a park.
    std::atomic<std::uint32_t> monitorLagStreak{0};
    std::atomic<std::uint32_t> monitorLagMs{0};
    std::atomic<std::uint64_t> lastAutoResyncTick{0};
    std::atomic<bool> lastAutoResyncValid{false};

    // --- Per-cable gain stage.
    std::atomic<float> cableGain[kCables];
    std::atomic<bool> cableMuted[kCables];  // every cable starts muted
    std::atomic<bool> sessionBaseRestored{false};
    std::atomic<bool> cableRestoreSettled[kCables] = {};
    float cableReleaseFade[kCables] = {};  // shared
    std::atomic<std::uint32_t> cableDuckRequested[kCables] = {};  // written by the duck hook
    float cableDuckGain[kCables] = {};     // shared

    // --- What each cable's path through the graph is made of (graph_build.cpp). A release
    // leaves the ring reader of a cable whose path the build kept exactly where it is, so
    // that a change elsewhere does not skip a frame of it.
    std::uint64_t cablePathSignature[kCables] = {};
    bool cablePathsKnown = false;                     // the signatures belong to a published graph
    std::atomic<std::uint32_t> cablePathKeptMask{0};  // set by a build, taken by the release
    // A realigned reader: the cable's source crosses from where it stood to where it was
    // placed (cable_source_node.h). Written while parked, taken by the render thread.
    ReaderJump readerJump[kCables];
    // Cables a coming mutation changes: the next park crosses them to their bridge first
    // (graph_gate.cpp, cable_path_fade.h).
    std::atomic<std::uint32_t> pendingCableChangeMask{0};
    std::atomic<std::uint32_t> pendingCableSilenceMask{0};  // of those, the ones that fade to silence
    CablePathFadeWords cablePathFade;
    // Render thread: bit c while cable c's stream still delivers; a chain plays out its tail
    // only once it does not (a stream short of a block for a period is no end).
    std::uint32_t streamingCables = 0;
    CablePathFader cablePathFader[kCables];

    // --- Session state.
    std::atomic<bool> sessionRestoreRunning{false};
    std::atomic<bool> controlReady{false};
    std::atomic<std::uint64_t> sessionDirtyTick{0};  // 0 = nothing pending

    // --- Load progress.
    std::mutex loadProgressMutex;
    LoadProgress loadProgress;                // under loadProgressMutex
    std::uint64_t loadProgressGeneration = 0;  // under loadProgressMutex

    // --- Mix.
    std::mutex mixMutex;
    BusTable buses;                           // under mixMutex
    std::vector<CableSend> cableSends[kCables];  // under mixMutex
    std::atomic<float> cableMonitorGain[kCables];
    std::atomic<bool> mixMatrixValid{false};
    std::atomic<float> mixMatrix[kCables][kBuses];  // cable-major, linear
    float inputDriftAdjust[kCables] = {};          // shared: written by the render thread
    MixGainRamp mixGainRamp[kCables][kBuses] = {};  // the render thread's own
    std::atomic<bool> busInUse[kBuses] = {};
    std::int32_t selectedMonitorBus = 0;  // under mixMutex; -1 = none
    std::atomic<std::int32_t> effectiveMonitorBus{-1};

    // --- Loudness.
    LoudnessMeter busLoudness[kBuses];
    LoudnessMeter masterLoudness;
    std::uint32_t loudnessRate = 0;      // what the meters were configured for
    std::uint32_t loudnessChannels = 0;
    std::atomic<std::uint64_t> busLoudnessRequestTick[kBuses] = {};

    // --- Bus outputs and capture writers.
    std::vector<float> busMixBuffer[kBuses];
    BusOutputBinding busOutputs[kBuses];
    std::atomic<bool> busOutputRecoveryRequested{false};
    std::uint64_t busSinkDroppedFrames = 0;  // shared: every bus sink counts here
    std::uint64_t busSinkDropEvents = 0;     // shared
    std::unique_ptr<SrcNode> captureFeed[kCables];
    // A second feed of each cable's format, made ready before a park so that a rebuild that
    // keeps the format swaps it in instead of restarting the playing one inside the park.
    std::unique_ptr<SrcNode> captureFeedSpare[kCables];
    bool captureFeedSpareRewound[kCables] = {};
    std::uint32_t captureFeedRate[kCables] = {};
    std::vector<float> captureFeedBuffer[kCables];
    std::atomic<bool> captureRateRebuildRequested{false};
    // One for every recording side: each is written in turn on the render thread and reads its
    // scratch only within that write (the block in the ring's format).
    std::vector<std::uint8_t> captureScratch;
    float captureFeedAdjust[kCables] = {};
    double captureLevelEma[kCables] = {};
    bool captureLevelTracking[kCables] = {};
    CaptureWriterState captureWriterState[kCables] = {};
    std::uint32_t captureLastGeneration[kCables] = {};
    std::uint32_t captureFadeInFrames[kCables] = {};

    // --- Cable topology.
    std::uint32_t cableOutputNodeId[kCables] = {};    // the cable's path fade, which every reader reads
    std::uint32_t cableChainEndNodeId[kCables] = {};  // the last node of its chain (its source when empty)
    std::uint32_t cableSourceNodeId[kCables] = {};
    // Each cable's source converter, kept across builds while its rates and drift stay: its
    // filter history and queued frames are that cable's continuation (graph_build.cpp). A
    // replaced one waits in retiredSourceConverter until the spare nodes are dropped.
    std::unique_ptr<SrcNode> sourceConverter[kCables];
    std::unique_ptr<SrcNode> retiredSourceConverter[kCables];
    // Converter state for the first application stream that leaves the graph rate between builds.
    SpareConverterState spareStreamConverter;
    std::atomic<CableKind> cableKind[kCables];
    std::atomic<std::uint64_t> cableGeneration[kCables] = {};

    // --- MIDI channels.
    std::unique_ptr<InstrumentSourceNode> instrumentNode[kCables];
    std::unique_ptr<MidiInputPort> midiInput[kCables];
    std::string liveInstrumentFormat[kCables];
    std::string liveInstrumentPath[kCables];
    std::string liveInstrumentClassUid[kCables];
    std::string rememberedInstrumentFormat[kCables];
    std::string rememberedInstrumentPath[kCables];
    std::string rememberedInstrumentClassUid[kCables];
    std::string midiDeviceName[kCables];
    std::string midiDeviceInterface[kCables];
    std::int32_t midiDeviceIndex[kCables];
    std::int32_t midiChannelFilter[kCables];
    bool instrumentEnabled[kCables];

    // --- Hosted-plug-in state worker and bookkeeping.
    platform::HANDLE stateWorkerThread = nullptr;
    platform::HANDLE stateWorkerStopEvent = nullptr;  // manual reset
    platform::HANDLE stateWorkerWakeEvent = nullptr;  // auto reset
    std::atomic<std::uint32_t> instrumentSaveRequestMask{0};
    std::atomic<std::uint32_t> chainSaveRequestMask{0};
    std::atomic<bool> saveAllRequested{false};
    // hostedStateMutex and the capture digests and back-offs of every hosted plug-in.
    HostedStateBook hostedState;

    // --- Input channels.
    std::unique_ptr<CaptureSourceNode> captureNode[kCables];
    std::unique_ptr<WasapiCapture> capture[kCables];
    std::u16string inputDeviceId[kCables];  // the bound or wanted capture device

    // --- Control surface.
    std::unique_ptr<MidiInputPort> controlSurfaceInput;
    MidiEventRing controlSurfaceEvents;

    // --- Per-cable meters written by the render thread, and the park handshake.
    float cablePeakL[kCables] = {};         // shared
    float cablePeakR[kCables] = {};         // shared
    std::int32_t cableClipHold[kCables] = {};  // shared
    // The published graph's monitor mixer (node 500); cleared before every graph change.
    std::atomic<MixerNode*> monitorMixer{nullptr};
    std::atomic<bool> parkRequested{false};
    platform::HANDLE parkAckEvent = nullptr;  // manual reset; null until the engine has started
    // Auto reset, in the render thread's wait set: set on a park request and on the release,
    // so that neither waits out an idle wait or a parked poll.
    platform::HANDLE parkWakeEvent = nullptr;
    // The render thread's last pass had a stream or source to play: only then can the
    // monitor hold anything a park would cut audibly.
    std::atomic<bool> renderStreaming{false};
    std::atomic<std::uint32_t> parkRequestSeq{0};
    std::atomic<std::uint32_t> parkAckSeq{0};
    std::atomic<bool> parkResetInstruments{false};

    // --- Serialisation of graph changes.
    std::recursive_mutex engineMutex;
    std::atomic<std::uint32_t> unparkGeneration{0};

    // --- Coordinator and watchdog.
    platform::HANDLE rebuildEvent = nullptr;        // auto reset
    platform::HANDLE pluginServiceEvent = nullptr;  // auto reset
    platform::HANDLE coordinatorThread = nullptr;
    platform::HANDLE coordinatorStopEvent = nullptr;  // manual reset
    platform::HANDLE watchdogThread = nullptr;
    platform::HANDLE watchdogStopEvent = nullptr;  // manual reset
    std::atomic<bool> deviceRecoveryRequested{false};
    std::atomic<std::uint32_t> pendingPluginRequestMask{0};
    // Bit 31 = closing (no callback may signal); low 31 bits = callbacks in flight.
    std::atomic<std::int32_t> notifierInFlight{static_cast<std::int32_t>(0x80000000u)};

    // --- Services.
    std::unique_ptr<SessionRouter> sessionRouter;
    std::unique_ptr<PluginChain> chains[kCables];  // made on first use

    // --- What the graph build keeps resident.
    ResidencySet graphResidency;
    bool graphResidencyLogged = false;

    // The callback every hosted effect and instrument gets as its request notifier, with
    // the Impl as context.
    static void notifyPluginRequest(void* context, std::uint32_t requestBits);

    // Mix: recomputes the matrix, the effective monitor bus and the monitor gains. The
    // caller holds mixMutex.
    void recomputeMixMatrix();

    // Graph build and publication (graph_build.cpp). Control side, render thread parked
    // or not started.
    GraphMutationOutcome tryBuildGraph();
    bool buildAndPublishGraph();
    void lockGraphResidency();
    // Before a park: rewinds (or makes) the spare feed of every cable's current format.
    void readySpareCaptureFeeds();
    // Frees what the last build did not take again: the graph's spare buffers and nodes and
    // the replaced source converters (control side, after the park where there is one).
    void dropSpareGraphNodes();
    // Graph mutation inside a park (graph_mutation.cpp).
    GraphMutationOutcome commitGraphMutation(const std::function<void()>& mutation);
    // Notes a build that left no graph: flag, count and tick.
    void recordGraphBuildFailure();
    // Advances the publish sequence by one step with `outcome` in the low bits.
    void advanceGraphStateWord(GraphMutationOutcome outcome);

    // The gate's release steps and its render-side and teardown helpers (graph_gate.cpp).
    static bool resyncUnderPark(Impl* impl);
    // The next park crosses the cables of the mask to their dry signal before it holds and
    // back to their chain after it.
    static void announceCableChange(Impl* impl, std::uint32_t cableMask);
    // The same for cables whose source leaves (an instrument removed or swapped): they fade to silence.
    static void announceCableSilence(Impl* impl, std::uint32_t cableMask);
    // Cables in keptMask keep their reader while their stream's generation is acknowledged.
    static void resyncCableReaders(Impl* impl, std::uint32_t keptMask = 0);
    static void trimCaptureBacklog(Impl* impl);
    static void stopAudioThreadProcessing(Impl* impl, bool resetInstruments);
    static void resetInstrumentsAfterPark(Impl* impl);

    // Status copies (engine_support.cpp).
    static void publishOutputSelection(Impl* impl);
    static std::uint32_t outputBufferMs(Impl* impl);
    static void setHealthDetail(Impl* impl, const std::string& text, const HealthDetailRecord& detail);

    // Output selection and latency (output_selection.cpp, output_latency.cpp). Called
    // with engineMutex held.
    static bool prepareBusSink(Impl* impl, std::uint32_t bus);
    bool applyOutputLatency(std::uint32_t targetMs, GraphMutationOutcome* outcome);
    // Opens `deviceId` (empty: the default) on the monitor stream and starts it; a stream
    // that does not start is closed again.
    bool openMonitorStream(const std::u16string& deviceId);
    // Stops (logging it) and closes the monitor stream; clears outputActive.
    void closeMonitorStream();
    // Copies the running stream's format into outputChannels and outputSampleRate and sets
    // outputActive.
    void adoptMonitorStream();
    // Asks the coordinator to bring a monitor output back.
    void requestDeviceRecovery();

    // Whether the cable has what feeds it: a mapped driver stream, an instrument node or a
    // capture node. Topology is read under engineMutex or inside a park.
    bool cableHasSourceLocked(std::uint32_t cable);
};

}  // namespace kova
