// The command names in their comparison order. A null handler marks a command whose handler
// is not built yet; it is answered "unknown command".
#include "engine/ipc/pipe_server.h"

namespace kova {

// Commands that handleRequest runs one at a time under the dispatch lock, except getStatus, which
// it sends through dispatch without that lock. findCommand walks the entries from the top and
// takes the first whose name matches byte for byte, so a second entry with the same name would
// never run. handleRequest searches phasedCommands first, so a name entered in both tables would
// run as a phased command. Some names are also compared by spelling elsewhere: dispatchBusyState
// knows loadPluginPreset and setRoute, and a rename here must be carried over there or a long run
// of either is reported as stalled.
const std::vector<PipeServer::Command>& PipeServer::dispatchTable() {
    // Built on the first call and then left unchanged. C++ lets one thread run this initialization
    // while others wait, which matters because getStatus gets here without the dispatch lock and
    // may meet another command doing the same.
    static const std::vector<Command> table = {
        {"getStatus", &PipeServer::handleGetStatus},
        {"getCables", &PipeServer::handleGetCables},
        {"getSessionSnapshot", &PipeServer::handleGetSessionSnapshot},
        {"getMixState", &PipeServer::handleGetMixState},
        {"setMute", &PipeServer::handleSetMute},
        {"listDevices", &PipeServer::handleListDevices},
        {"selectDevice", &PipeServer::handleSelectDevice},
        {"listPluginTypes", &PipeServer::handleListPluginTypes},
        {"getPluginChain", &PipeServer::handleGetPluginChain},
        {"addPlugin", &PipeServer::handleAddPlugin},
        {"insertPlugin", &PipeServer::handleInsertPlugin},
        {"movePlugin", &PipeServer::handleMovePlugin},
        {"setPluginEnabled", &PipeServer::handleSetPluginEnabled},
        {"setPluginParam", &PipeServer::handleSetPluginParam},
        {"setPluginParams", &PipeServer::handleSetPluginParams},
        {"getPluginParams", &PipeServer::handleGetPluginParams},
        {"listPluginPresets", &PipeServer::handleListPluginPresets},
        {"loadPluginPreset", &PipeServer::handleLoadPluginPreset},
        {"getInstrumentParams", &PipeServer::handleGetInstrumentParams},
        {"setInstrumentParam", &PipeServer::handleSetInstrumentParam},
        {"listInstrumentPresets", &PipeServer::handleListInstrumentPresets},
        {"loadInstrumentPreset", &PipeServer::handleLoadInstrumentPreset},
        {"getInstrumentTelemetry", &PipeServer::handleGetInstrumentTelemetry},
        {"restoreInstrumentParams", &PipeServer::handleRestoreInstrumentParams},
        {"setEditorHost", &PipeServer::handleSetEditorHost},
        {"getPluginTelemetry", &PipeServer::handleGetPluginTelemetry},
        {"listAudioSessions", &PipeServer::handleListAudioSessions},
        {"listInstalledApps", &PipeServer::handleListInstalledApps},
        {"setRoute", &PipeServer::handleSetRoute},
        {"getRoutes", &PipeServer::handleGetRoutes},
        {"listPlugins", &PipeServer::handleListPlugins},
        {"rescanPlugins", &PipeServer::handleRescanPlugins},
        {"getPluginScanStatus", &PipeServer::handleGetPluginScanStatus},
        {"setBusGain", &PipeServer::handleSetBusGain},
        {"setBusMute", &PipeServer::handleSetBusMute},
        {"setMonitorBus", &PipeServer::handleSetMonitorBus},
        {"setBusOutputDevice", &PipeServer::handleSetBusOutputDevice},
        {"getBusOutputs", &PipeServer::handleGetBusOutputs},
        {"setSend", &PipeServer::handleSetSend},
        {"clearCableSends", &PipeServer::handleClearCableSends},
        {"listMidiDevices", &PipeServer::handleListMidiDevices},
        {"listInputDevices", &PipeServer::handleListInputDevices},
        {"createInputChannel", &PipeServer::handleCreateInputChannel},
        {"removeInputChannel", &PipeServer::handleRemoveInputChannel},
        {"setChannelInputDevice", &PipeServer::handleSetChannelInputDevice},
        {"createMidiChannel", &PipeServer::handleCreateMidiChannel},
        {"removeMidiChannel", &PipeServer::handleRemoveMidiChannel},
        {"setChannelMidiDevice", &PipeServer::handleSetChannelMidiDevice},
        {"getChannelInstrument", &PipeServer::handleGetChannelInstrument},
        {"setChannelMidiFilter", &PipeServer::handleSetChannelMidiFilter},
        {"setChannelInstrumentEnabled", &PipeServer::handleSetChannelInstrumentEnabled},
        {"setControlSurfaceDevice", &PipeServer::handleSetControlSurfaceDevice},
        {"getMidiControlEvents", &PipeServer::handleGetMidiControlEvents},
        {"getLoudness", &PipeServer::handleGetLoudness},
        {"resetLoudness", &PipeServer::handleResetLoudness},
        {"listDriverEndpoints", &PipeServer::handleListDriverEndpoints},
        {"claimEndpoint", &PipeServer::handleClaimEndpoint},
        {"releaseEndpoint", &PipeServer::handleReleaseEndpoint},
        {"renameEndpoint", &PipeServer::handleRenameEndpoint},
        {"getDefaultEndpointPolicy", &PipeServer::handleGetDefaultEndpointPolicy},
        {"setDefaultEndpointPolicy", &PipeServer::handleSetDefaultEndpointPolicy},
        {"getAudioLatency", &PipeServer::handleGetAudioLatency},
        {"setAudioLatency", &PipeServer::handleSetAudioLatency},
        {"resyncMonitor", &PipeServer::handleResyncMonitor},
    };
    // Returned by reference because findCommand hands out pointers to the entries and runCommand
    // still uses them after the lookup; the static table outlives them.
    return table;
}

// Run outside the dispatch lock, one at a time under heavyMutex.
const std::vector<PipeServer::Command>& PipeServer::phasedCommands() {
    // Looked up before the dispatch lock is taken, so several threads may reach the first call at
    // once; the static initialization admits one and holds the rest. A command belongs here when
    // its handler takes the locks itself: a handler that expects its caller to hold dispatchMutex
    // would run without it. isHeavyLoad in the reply builders names addExternalPlugin,
    // setChannelInstrument and restoreChain by the same spelling, so a rename must reach both.
    static const std::vector<Command> table = {
        {"addExternalPlugin", &PipeServer::handleAddExternalPlugin},
        {"setChannelInstrument", &PipeServer::handleSetChannelInstrument},
        {"restoreChain", &PipeServer::handleRestoreChainPhased},
        {"openPluginEditor", &PipeServer::handleOpenPluginEditor},
        {"openInstrumentEditor", &PipeServer::handleOpenInstrumentEditor},
        {"closePluginEditor", &PipeServer::handleClosePluginEditorPhased},
        {"closeInstrumentEditor", &PipeServer::handleCloseInstrumentEditor},
        {"removePlugin", &PipeServer::handleRemovePluginPhased},
    };
    // A hit here also changes what a hardware fault does: runPhased ends the process, where
    // dispatchGuarded lets the caller answer with an error and carry on.
    return table;
}

}  // namespace kova
