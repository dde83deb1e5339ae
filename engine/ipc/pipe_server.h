// The control pipe's request core: every request a connection reads (but "subscribeMeters")
// goes through handleRequest, which decides in a fixed order whether the command may run
// now, under which lock and inside which fault guard, and returns the reply text.
//
// The transport (listener, connections, meter stream) and the lifecycle the engine drives
// still live in engine/core/pipe_seam.h; this class joins them when the transport lands,
// hence its own namespace until then.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/dsp/loudness_meter.h"
#include "engine/core/engine.h"
#include "engine/driver/default_endpoint_enforcer.h"
#include "engine/ipc/dispatch_in_flight.h"
#include "engine/process/json.h"

namespace kova::ipc {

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

    explicit PipeServer(Engine& engine);
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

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

    // Mix, cables and loudness.
    std::string handleGetMixState(const std::string& request);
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
    // The six members of one loudness reading.
    static void writeLoudness(JsonWriter& writer, const LoudnessReading& reading);

    // In comparison order.
    static const std::vector<Command>& dispatchTable();
    static const std::vector<Command>& phasedCommands();

    // Test hook: `command` (a table or phased name) is answered by `handler`.
    void replaceHandlerForTesting(std::string_view command, TestHandler handler);

    Engine& engine;
    // The engine's one enforcer, set by its owner; null: the policy commands answer that
    // it is unavailable.
    default_endpoint::Enforcer* defaultEndpointEnforcer = nullptr;
    std::mutex dispatchMutex;  // the dispatch lock
    DispatchInFlight inFlight;
    std::mutex heavyMutex;  // the phased-command lock; taken before dispatchMutex, never inside it

private:
    std::string runCommand(const Command& command, const std::string& request);
    bool runPhased(const Command& command, const std::string& request, std::string& reply);

    std::vector<std::pair<std::string, TestHandler>> testHandlers_;
};

}  // namespace kova::ipc
