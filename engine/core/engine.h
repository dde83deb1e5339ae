// The process-wide audio engine: the one object through which the program shell, the
// pipe, the router's duck hook, the plug-in host and the engine's own threads reach the
// audio engine. The facade owns exactly one Engine::Impl (engine_impl.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/engine_types.h"

namespace kova {

// The engine's state object, defined in engine_impl.h.
struct EngineImpl;

class Engine {
public:
    using Impl = EngineImpl;

    using GraphMutationOutcome = kova::GraphMutationOutcome;

    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // A facade without engine state, on which every operation fails softly.
    struct Detached {};
    explicit Engine(Detached);

    // Brings the whole engine up; false when it cannot run (nothing is left running).
    bool start();
    // Orderly stop; harmless when not started or called twice.
    void stop();

    // Notes that the saved session is out of date (not while a restore runs) and wakes the
    // state worker. Takes no lock.
    void markSessionDirty();

    // The whole live session as a manifest (replacing what `out` held).
    bool captureSessionSnapshot(SessionManifest* out);
    // Captures the session and writes it to the manifest file; false when nothing was written.
    bool saveSessionManifest();
    // Saves the live session and hands out the manifest as read back from the file.
    bool exportSessionSnapshot(SessionManifest* out, std::string* error);
    // Rebuilds the live state from the saved manifest in stages (start calls it once);
    // true when everything was restored or there was nothing saved.
    bool restoreSessionManifest();

    // Mix buses, sends and the monitor bus. The setters refuse (false, nothing stored) a
    // cable of 10 or more and a bus id that a saved session would refuse; a two-digit id
    // such as "bus-07" is stored as "bus-7", so that one bus never has two spellings.
    bool setSend(unsigned cable, const std::string& busId, float gainDb, bool muted, bool baseMuted);
    void clearCableSends(unsigned cable);
    // An id naming no bus 0..9 selects none (-1).
    void setMonitorBus(const std::string& busId);
    bool setBusGain(const std::string& busId, float gainDb);
    bool setBusMuted(const std::string& busId, bool muted);
    void resetLoudness();
    bool cableHasSource(unsigned cable);
    CableMeterSnapshot getCableMeters(unsigned cable);

    // Every change of what the audio graph is made of goes through here: serialised by the
    // engine mutex, run with the render thread parked, then the graph is rebuilt and
    // published. An empty mutation only rebuilds.
    GraphMutationOutcome applyGraphMutation(const std::function<void()>& mutation);
    // The same for a change of one cable's own path: that cable crosses to its dry signal
    // before the park and to its new chain after it, so that it changes without a step.
    GraphMutationOutcome applyCableMutation(unsigned cable, const std::function<void()>& mutation);
    GraphMutationOutcome republishGraph();
    // Runs work under the engine mutex without parking the render thread.
    void runUnderEngineLock(const std::function<void()>& work);

    // Moves the monitor output to `deviceId` (empty: the system default) and saves the
    // choice; on failure falls back to the previous output. True only when the requested
    // device plays, its preference was saved and the graph was rebuilt.
    bool selectOutputDevice(const std::u16string& deviceId, GraphMutationOutcome* outcome = nullptr);
    // Binds bus "bus-N" to its own output device; an empty id unbinds it.
    bool setBusOutputDevice(const std::string& busId, const std::u16string& deviceId, std::string* error = nullptr);
    std::vector<BusOutputInfo> getBusOutputs();

    // Stores the latency preference (0 = device default, else 1..200 ms) and applies it by
    // reopening the monitor output; true when the preference was stored.
    bool setAudioLatency(std::uint32_t targetMs, bool adaptive, std::string* error = nullptr,
                         GraphMutationOutcome* outcome = nullptr);
    AudioLatencyReport getAudioLatency();
    // Drops the application audio queued behind the monitor output; the dropped backlog
    // in ms goes to `droppedMs`.
    bool resyncMonitor(std::uint32_t* droppedMs = nullptr);

    // Input channels: a cable fed by a capture device instead of the driver's playback
    // ring. Each sets `outcome` (when given) to NotCommitted first; true exactly when the
    // final outcome is Committed.
    bool createInputChannel(unsigned cable, GraphMutationOutcome* outcome = nullptr);
    bool removeInputChannel(unsigned cable, GraphMutationOutcome* outcome = nullptr);
    // Binds the capture device `deviceId` (empty: unbinds) to an input channel; the
    // engine's own virtual endpoints are refused. The device is opened before the park.
    bool setChannelInputDevice(unsigned cable, const std::u16string& deviceId, std::string* error = nullptr,
                               GraphMutationOutcome* outcome = nullptr);
    // The cable's topology generation (grows at every change of its role); -1 for a cable
    // of 10 or more or without engine state.
    std::int64_t midiChannelGeneration(unsigned cable);

    // The control surface: a MIDI input whose raw events the user interface polls. Any
    // negative index closes it. Events pending from before are dropped.
    bool setControlSurfaceDevice(int deviceIndex);
    static constexpr int kMaxControlEventsPerDrain = 512;
    // Copies up to 512 events of 3 bytes {status, data1, data2} into `out` (1536 bytes)
    // and returns their number; 0 for a null `out`.
    int drainMidiControlEvents(std::uint8_t* out);

    // --- Load progress: one record, owned by the newest load. Updates and finishes of an
    // older generation are ignored.
    std::uint64_t beginLoadProgress(unsigned cable, const char* kind, const std::string& instanceId,
                                    const std::string& name);
    void updateLoadProgress(std::uint64_t generation, const char* phase, bool hasProgress, float progress,
                            bool indeterminate);
    void finishLoadProgress(std::uint64_t generation, bool ok);
    // A copy of the record (defaults without engine state).
    LoadProgress getLoadProgress();

    // --- Output status: the chosen monitor output and whether it is the one playing.
    std::u16string getDesiredOutputDeviceId();
    bool isDesiredOutputInUse();

    // --- Editors, presets and meters of a cable's effects and instrument.
    bool resolvePluginEditorTarget(unsigned cable, unsigned slotId, const std::string& instanceId,
                                   std::string* error);
    bool resolveInstrumentEditorTarget(unsigned cable, std::string* error);
    bool listInstrumentPresets(unsigned cable, std::vector<std::string>* out);
    bool getInstrumentTelemetry(unsigned cable, std::vector<InstrumentTelemetryEntry>* out);

    // --- Effect chains. The cable's chain, made empty on first use; null for cable 10 or
    // more. Valid for the engine's lifetime.
    PluginChain* chainForCable(unsigned cable);
    // Prepares a built-in effect for the running graph (hosted ones come prepared).
    void preparePluginForGraph(PluginBase& plugin);
    // Slow phase of a hosted effect load: creates ("vst3" or "clap") and prepares it without
    // touching the graph or taking the engine lock.
    std::unique_ptr<PluginBase> prepareExternalPlugin(const std::string& format, const std::string& modulePath,
                                                      const std::string& classUid, std::string* error = nullptr);
    // Appends the effect to the cable's chain as one graph mutation; the new slot id, 0 on
    // failure (the effect is then destroyed unless it is in the chain).
    std::uint32_t commitExternalPlugin(unsigned cable, std::unique_ptr<PluginBase> plugin,
                                       std::string* error = nullptr, GraphMutationOutcome* outcome = nullptr,
                                       const std::string& requestedInstanceId = std::string());
    // Releases the disabled effects of the chain that leave the graph while disabled.
    bool suspendDisabledPlugins(unsigned cable);

    // --- MIDI channels.
    bool createMidiChannel(unsigned cable, GraphMutationOutcome* outcome = nullptr);
    bool removeMidiChannel(unsigned cable, GraphMutationOutcome* outcome = nullptr, std::string* error = nullptr,
                           bool forceCleanup = false);
    // A negative device index unbinds.
    bool setChannelMidiDevice(unsigned cable, std::int32_t deviceIndex);
    bool setChannelMidiFilter(unsigned cable, std::int32_t midiChannel);
    bool setChannelInstrumentEnabled(unsigned cable, bool enabled);
    bool getChannelInstrument(unsigned cable, std::string* format, std::string* path, std::string* classUid);
    bool getInstrumentParams(unsigned cable, std::vector<InstrumentParamInfo>* out);
    // midiChannelGeneration with 0 for no cable, for a slow load to hand to the commit.
    std::uint64_t channelGeneration(unsigned cable);
    // The bound device's name and interface name, and its index (-1 none).
    bool getChannelMidiDevice(unsigned cable, std::int32_t* deviceIndex, std::string* name,
                              std::string* interfaceName);

    // --- Channel instruments. Slow phase: creates the instrument ("builtin", "vst3" or
    // "clap") without the engine lock.
    std::unique_ptr<instruments::IInstrument> prepareChannelInstrument(const std::string& format,
                                                                       const std::string& path,
                                                                       const std::string& classUid,
                                                                       std::string* error = nullptr);
    // Swaps the instrument in as one graph mutation when the channel still has
    // `generation`. `handBack` receives the replaced instrument after a swap, else the new
    // one; without it that instrument is destroyed.
    bool commitChannelInstrument(unsigned cable, const std::string& format, const std::string& path,
                                 const std::string& classUid, std::unique_ptr<instruments::IInstrument> instrument,
                                 std::string* error = nullptr,
                                 std::unique_ptr<instruments::IInstrument>* handBack = nullptr,
                                 GraphMutationOutcome* outcome = nullptr, bool* swapped = nullptr,
                                 std::uint64_t generation = kAnyChannelGeneration);
    // The whole load with its saved state and load progress (the session restore's way).
    bool restoreChannelInstrument(unsigned cable, const std::string& format, const std::string& path,
                                  const std::string& classUid, std::string* error = nullptr);
    // Keeps an instrument that could not be loaded, so the session saves it; the channel
    // stays silent.
    bool rememberChannelInstrument(unsigned cable, const std::string& format, const std::string& path,
                                   const std::string& classUid, std::uint64_t generation = kAnyChannelGeneration);
    void clearChannelInstrument(unsigned cable);
    // The remembered identity (all empty when none).
    bool getRememberedInstrument(unsigned cable, std::string* format, std::string* path, std::string* classUid);
    // Hosted state of the channel's instrument: save the live one, apply the saved one to a
    // new instance that is not yet playing.
    bool saveChannelInstrumentState(unsigned cable);
    HostedStateRestoreStatus restoreChannelInstrumentState(unsigned cable, const std::string& format,
                                                           const std::string& path,
                                                           instruments::IInstrument* instrument,
                                                           const std::string& classUid);

    Impl* impl() { return impl_; }

private:
    Impl* impl_;
};

// Scope guard of a load-progress record: closes it as failed unless dismissed.
struct EngineJobGuard {
    Engine* engine = nullptr;
    std::uint64_t generation = 0;
    bool dismissed = false;

    EngineJobGuard(Engine* owner, std::uint64_t loadGeneration) : engine(owner), generation(loadGeneration) {}
    ~EngineJobGuard();
    EngineJobGuard(const EngineJobGuard&) = delete;
    EngineJobGuard& operator=(const EngineJobGuard&) = delete;
};

// The Impl of the process's engine, for readers on other threads (the render statistics);
// null before the engine exists and from the start of its destruction.
std::atomic<Engine::Impl*>& activeEngineImpl();

}  // namespace kova
