// The control pipe server: the secured pipe, one thread per connection, the meter stream
// and the request core. Every request a connection reads (but "subscribeMeters") goes
// through handleRequest, which decides in a fixed order whether the command may run now,
// under which lock and inside which fault guard, and returns the reply text.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/dsp/loudness_meter.h"
#include "engine/core/engine.h"
#include "engine/driver/default_endpoint_enforcer.h"
#include "engine/effects/plugin_param.h"
#include "engine/hosting/scan/plugin_scanner.h"
#include "engine/ipc/requests/dispatch_in_flight.h"
#include "engine/ipc/transport/frame_codec.h"
#include "engine/process/persistence/json.h"
#include "kova/platform/base.h"

namespace kova::default_endpoint {
class Enforcer;
}

namespace kova {

inline constexpr const char16_t* kPipeName = u"\\\\.\\pipe\\KovaAudioEngine";
inline constexpr std::size_t kMaxPipeClients = 12;

inline constexpr const char* kRestoreInProgressError = "engine session restore in progress";
inline constexpr const char* kUnknownCommandError = "unknown command";
inline constexpr const char* kStatusFaultError = "status handler fault";
// The code Windows gives the structured exception that carries a thrown C++ exception.
inline constexpr std::uint32_t kCppExceptionCode = 0xE06D7363u;

// Renames the cable's Windows endpoint, asking the cable driver when Windows refuses; true
// only when the Windows-side rename took.
bool renameCableEndpoint(Engine& engine, std::uint32_t cable, std::uint32_t direction, const std::u16string& name);

class PipeServer {
public:
    // Every handler takes the request text and returns the whole reply text.
    using Handler = std::string (PipeServer::*)(const std::string& request);
    using TestHandler = std::function<std::string(PipeServer& server, const std::string& request)>;

    struct Command {
        const char* name;
        Handler handler;  // null while the command is not built: answered "unknown command"
    };

    enum class State : std::uint32_t { Stopped = 0, Starting = 1, Ready = 2, Failed = 3 };

    // Starts nothing; makes the enforcer for its default policy file.
    explicit PipeServer(Engine& engine);
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // True once the first secure instance listens (also when it already did).
    bool start();
    void stop();
    void stopLocked(bool logStopped);
    // Once control-ready: fills the installed-application cache on a thread of its own.
    void startInstalledAppPrewarm();

    default_endpoint::Enforcer& defaultEndpointEnforcer() { return *enforcer; }

    // Status.
    std::string handleGetStatus(const std::string& request);

    // Meter stream: until the server stops, a frame cannot be built or a write fails.
    void streamMeters(PipeByteStream& stream);
    // One "cables" frame; only through meterFrameGuarded.
    void writeMeterFrame(std::string& frame);
    // writeMeterFrame inside the dispatch fault guard; false when a fault was contained.
    bool meterFrameGuarded(std::string& frame);

    std::string handleRequest(const std::string& request);
    // The command table; "unknown command" for anything else.
    std::string dispatch(const std::string& request);
    // dispatch inside a fault guard that unwinds; false when a fault or a thrown exception
    // was contained (`reply` is then left alone).
    bool dispatchGuarded(const std::string& request, std::string& reply);
    // A phased handler inside a fault guard: a hardware fault ends the process, since the
    // handler may hold both pipe locks; thrown exceptions pass on.
    bool runPhasedGuarded(Handler handler, const std::string& request, std::string& reply);

    // Application catalogue.
    std::string handleGetAppIcons(const std::string& request);
    std::string handleListAudioSessions(const std::string& request);
    std::string handleListInstalledApps(const std::string& request);

    // Instruments of MIDI channels.
    std::string handleGetInstrumentParams(const std::string& request);
    std::string handleSetInstrumentParam(const std::string& request);
    std::string handleListInstrumentPresets(const std::string& request);
    std::string handleLoadInstrumentPreset(const std::string& request);
    std::string handleGetInstrumentTelemetry(const std::string& request);
    std::string handleRestoreInstrumentParams(const std::string& request);
    // One parameter descriptor object (with the writer's comma rule), from the record; the
    // value is given apart when the render thread may be writing the record's own.
    static void writeParamDescriptor(JsonWriter& writer, const PluginParam& param, float value, bool rebuild);
    static void writeParamDescriptor(JsonWriter& writer, const PluginParam& param, bool rebuild) {
        writeParamDescriptor(writer, param, param.value, rebuild);
    }

    // Phased chain and instrument loads: heavyMutex for the whole command, dispatchMutex only
    // for their short locked steps.
    std::string handleRestoreChainPhased(const std::string& request);
    std::string handleSetChannelInstrument(const std::string& request);

    // Per-application routes and the plug-in catalogue.
    std::string handleSetRoute(const std::string& request);
    std::string handleGetRoutes(const std::string& request);
    std::string handleListPlugins(const std::string& request);
    std::string handleRescanPlugins(const std::string& request);
    std::string handleGetPluginScanStatus(const std::string& request);
    // Made on first use, then kept until the server is destroyed.
    PluginScanner& pluginScanner();

    // Mix, cables and loudness.
    std::string handleGetMixState(const std::string& request);
    std::string handleGetSessionSnapshot(const std::string& request);
    std::string handleGetCables(const std::string& request);
    std::string handleSetMute(const std::string& request);
    std::string handleSetBusGain(const std::string& request);
    std::string handleSetBusMute(const std::string& request);
    std::string handleGetLoudness(const std::string& request);
    std::string handleSetMonitorBus(const std::string& request);
    std::string handleSetSend(const std::string& request);
    std::string handleClearCableSends(const std::string& request);
    std::string handleResetLoudness(const std::string& request);
    // Audio latency.
    std::string handleGetAudioLatency(const std::string& request);
    std::string handleSetAudioLatency(const std::string& request);
    std::string handleResyncMonitor(const std::string& request);
    static void writeLatencyState(JsonWriter& writer, const AudioLatencyReport& report);
    // Devices.
    std::string handleListDevices(const std::string& request);
    std::string handleListInputDevices(const std::string& request);
    std::string handleSelectDevice(const std::string& request);
    std::string handleSetBusOutputDevice(const std::string& request);
    std::string handleGetBusOutputs(const std::string& request);
    std::string handleListMidiDevices(const std::string& request);
    // Input and MIDI channels and the control surface (channel_handlers.cpp).
    std::string handleCreateInputChannel(const std::string& request);
    std::string handleRemoveInputChannel(const std::string& request);
    std::string handleSetChannelInputDevice(const std::string& request);
    std::string handleCreateMidiChannel(const std::string& request);
    std::string handleRemoveMidiChannel(const std::string& request);
    std::string handleSetChannelMidiDevice(const std::string& request);
    std::string handleGetChannelInstrument(const std::string& request);
    std::string handleSetChannelMidiFilter(const std::string& request);
    std::string handleSetChannelInstrumentEnabled(const std::string& request);
    std::string handleSetControlSurfaceDevice(const std::string& request);
    std::string handleGetMidiControlEvents(const std::string& request);
    // Driver endpoints.
    std::string handleListDriverEndpoints(const std::string& request);
    std::string handleClaimEndpoint(const std::string& request);
    std::string handleReleaseEndpoint(const std::string& request);
    std::string handleRenameEndpoint(const std::string& request);
    // Default-endpoint policy.
    std::string handleGetDefaultEndpointPolicy(const std::string& request);
    std::string handleSetDefaultEndpointPolicy(const std::string& request);
    static void writeEnforcementSnapshot(JsonWriter& writer, const default_endpoint::EnforcementSnapshot& snapshot);
    static void writeEnforcementStatus(JsonWriter& writer, const default_endpoint::EnforcementStatus& status);
    // Effect chains: listing and adding.
    std::string handleListPluginTypes(const std::string& request);
    std::string handleGetPluginChain(const std::string& request);
    std::string handleAddPlugin(const std::string& request);
    // Phased: the module loads with only heavyMutex held.
    std::string handleAddExternalPlugin(const std::string& request);
    // Chain edits; removal is phased.
    std::string handleInsertPlugin(const std::string& request);
    std::string handleMovePlugin(const std::string& request);
    std::string handleSetPluginEnabled(const std::string& request);
    std::string handleRemovePluginPhased(const std::string& request);
    // Effect parameters and factory presets.
    std::string handleGetPluginParams(const std::string& request);
    std::string handleSetPluginParam(const std::string& request);
    std::string handleSetPluginParams(const std::string& request);
    std::string handleListPluginPresets(const std::string& request);
    std::string handleLoadPluginPreset(const std::string& request);
    // Editors (the four open and close commands are phased) and effect telemetry.
    std::string handleOpenPluginEditor(const std::string& request);
    std::string handleClosePluginEditorPhased(const std::string& request);
    std::string handleOpenInstrumentEditor(const std::string& request);
    std::string handleCloseInstrumentEditor(const std::string& request);
    std::string handleSetEditorHost(const std::string& request);
    std::string handleGetPluginTelemetry(const std::string& request);
    // The six members of one loudness reading.
    static void writeLoudness(JsonWriter& writer, const LoudnessReading& reading);

    // In comparison order.
    static const std::vector<Command>& dispatchTable();
    static const std::vector<Command>& phasedCommands();

    // Test hook: `command` (a table or phased name) is answered by `handler`.
    void replaceHandlerForTesting(std::string_view command, TestHandler handler);

    Engine& engine;
    platform::HANDLE acceptThread = nullptr;
    platform::HANDLE prewarmThread = nullptr;
    platform::HANDLE stopEvent = nullptr;   // manual reset; every wait of the server's threads includes it
    platform::HANDLE readyEvent = nullptr;  // manual reset; start-up succeeded or failed
    std::atomic<State> state{State::Stopped};
    std::uint64_t readyDeadline = 0;
    std::atomic<bool> running{false};
    std::mutex lifecycleMutex;
    std::array<platform::HANDLE, kMaxPipeClients> clientThreads{};
    std::mutex clientSlotMutex;
    // The enforcer the policy commands use: the server's own unless a test sets another;
    // null: they answer that it is unavailable.
    default_endpoint::Enforcer* policyEnforcer = nullptr;
    std::mutex dispatchMutex;  // the dispatch lock
    DispatchInFlight inFlight;
    std::mutex heavyMutex;  // the phased-command lock; taken before dispatchMutex, never inside it
    // Declared before the enforcer: destroyed after it.
    std::unique_ptr<PluginScanner> scanner;
    struct EnforcerDeleter {
        void operator()(default_endpoint::Enforcer* enforcer) const;
    };
    std::unique_ptr<default_endpoint::Enforcer, EnforcerDeleter> enforcer;

    // Test hooks: the next security descriptor cannot be built; the accept loop throws
    // once it is ready.
    static void failNextDescriptorForTesting();
    static void throwInAcceptLoopForTesting();
    static void faultNextMeterFrameForTesting();

private:
    friend struct PipeAccess;
    void acceptThreadMain();
    bool acceptLoop();
    void handToClientThread(platform::HANDLE pipe, std::uint32_t clientPid);
    void clientThreadMain(platform::HANDLE pipe, std::uint32_t clientPid);
    void serveClientGuarded(platform::HANDLE pipe, std::uint32_t clientPid);
    void serveClient(platform::HANDLE pipe, platform::HANDLE overlappedEvent);
    bool moveStartingTo(State to);

    std::string runCommand(const Command& command, const std::string& request);
    bool runPhased(const Command& command, const std::string& request, std::string& reply);

    std::vector<std::pair<std::string, TestHandler>> testHandlers_;
};

// The engine's pipe server (null when none exists). Control side only.
std::unique_ptr<PipeServer>& pipeServerSlot(Engine::Impl* impl);

namespace ipc {
using kova::PipeServer;
}

// Calls the "listInstalledApps" handler once, which leaves the installed-application cache filled.
void prewarmInstalledAppCache(PipeServer* server);

}  // namespace kova
