// The fuzz target's stand-ins for the handlers that reach into the engine: the router is
// what it exercises, so each answers a fixed refusal without touching engine state.
#include "engine/ipc/pipe_server.h"
#include "engine/ipc/requests/replies.h"
#include "engine/routing/catalogue_replies.h"

namespace kova {

using namespace kova::ipc;

namespace {
// Gives the handlers below their single result. The reply is built again on every call and
// returned by value, so no handler holds a buffer that a later request could change.
std::string refusal() {
    std::string reply;
    // The reply is filled in through the first argument. The text is the same for all callers, so
    // an answer does not tell which handler produced it.
    makeErrorReply(reply, "fuzz stand-in");
    return reply;
}
}  // namespace

// The request parameter is unnamed here and in the handlers that follow, since its bytes are not
// looked at. An empty, malformed or very long request therefore gets the same answer as a
// well-formed one. handleGetStatus is not in this list because pipe_test_engine.cpp defines it
// with a success reply, and a second definition would break the link.
std::string PipeServer::handleGetMixState(const std::string&) { return refusal(); }
std::string PipeServer::handleGetSessionSnapshot(const std::string&) { return refusal(); }
std::string PipeServer::handleGetCables(const std::string&) { return refusal(); }
// Nothing is stored by the setters, so the order of requests has no effect: handleSetMute followed
// by handleGetMixState gives two identical refusals, as does the reverse order.
std::string PipeServer::handleSetMute(const std::string&) { return refusal(); }
std::string PipeServer::handleSetBusGain(const std::string&) { return refusal(); }
std::string PipeServer::handleSetBusMute(const std::string&) { return refusal(); }
std::string PipeServer::handleGetLoudness(const std::string&) { return refusal(); }
std::string PipeServer::handleSetMonitorBus(const std::string&) { return refusal(); }
std::string PipeServer::handleSetSend(const std::string&) { return refusal(); }
// Clearing and resetting are refused like the rest, even though there is nothing to clear. A
// caller must not take the refusal as a sign that earlier state was kept.
std::string PipeServer::handleClearCableSends(const std::string&) { return refusal(); }
std::string PipeServer::handleResetLoudness(const std::string&) { return refusal(); }
std::string PipeServer::handleGetAudioLatency(const std::string&) { return refusal(); }
std::string PipeServer::handleSetAudioLatency(const std::string&) { return refusal(); }
std::string PipeServer::handleResyncMonitor(const std::string&) { return refusal(); }
std::string PipeServer::handleGetDefaultEndpointPolicy(const std::string&) { return refusal(); }
std::string PipeServer::handleSetDefaultEndpointPolicy(const std::string&) { return refusal(); }
// The device lists refuse instead of answering with an empty list. That differs from the catalogue
// functions at the end, which report success with no entries.
std::string PipeServer::handleListDevices(const std::string&) { return refusal(); }
std::string PipeServer::handleListInputDevices(const std::string&) { return refusal(); }
std::string PipeServer::handleSelectDevice(const std::string&) { return refusal(); }
std::string PipeServer::handleSetBusOutputDevice(const std::string&) { return refusal(); }
std::string PipeServer::handleGetBusOutputs(const std::string&) { return refusal(); }
std::string PipeServer::handleListMidiDevices(const std::string&) { return refusal(); }
std::string PipeServer::handleListDriverEndpoints(const std::string&) { return refusal(); }
// Claim and release are not paired up: no ownership is recorded, so a release without a claim, or
// two claims in a row, is answered like any other request.
std::string PipeServer::handleClaimEndpoint(const std::string&) { return refusal(); }
std::string PipeServer::handleReleaseEndpoint(const std::string&) { return refusal(); }
std::string PipeServer::handleRenameEndpoint(const std::string&) { return refusal(); }
std::string PipeServer::handleGetInstrumentParams(const std::string&) { return refusal(); }
std::string PipeServer::handleSetInstrumentParam(const std::string&) { return refusal(); }
std::string PipeServer::handleListInstrumentPresets(const std::string&) { return refusal(); }
std::string PipeServer::handleLoadInstrumentPreset(const std::string&) { return refusal(); }
std::string PipeServer::handleGetInstrumentTelemetry(const std::string&) { return refusal(); }
std::string PipeServer::handleRestoreInstrumentParams(const std::string&) { return refusal(); }
// In spite of the name, this handler and the two other Phased ones finish within the call. They
// leave no work pending, so nothing has to be waited for or joined afterwards.
std::string PipeServer::handleRestoreChainPhased(const std::string&) { return refusal(); }
std::string PipeServer::handleSetChannelInstrument(const std::string&) { return refusal(); }
std::string PipeServer::handleCreateInputChannel(const std::string&) { return refusal(); }
std::string PipeServer::handleRemoveInputChannel(const std::string&) { return refusal(); }
std::string PipeServer::handleSetChannelInputDevice(const std::string&) { return refusal(); }
std::string PipeServer::handleSetControlSurfaceDevice(const std::string&) { return refusal(); }
std::string PipeServer::handleGetMidiControlEvents(const std::string&) { return refusal(); }
std::string PipeServer::handleSetRoute(const std::string&) { return refusal(); }
std::string PipeServer::handleGetRoutes(const std::string&) { return refusal(); }
std::string PipeServer::handleListPlugins(const std::string&) { return refusal(); }
// Does not call PluginScanner::startScan, and the scan status below does not read the scanner's
// progress. Both answer from refusal() alone.
std::string PipeServer::handleRescanPlugins(const std::string&) { return refusal(); }
std::string PipeServer::handleGetPluginScanStatus(const std::string&) { return refusal(); }
std::string PipeServer::handleListPluginTypes(const std::string&) { return refusal(); }
std::string PipeServer::handleGetPluginChain(const std::string&) { return refusal(); }
// Adding, inserting, moving and removing keep no chain, so an index or identifier in the request
// is neither parsed nor range-checked here.
std::string PipeServer::handleAddPlugin(const std::string&) { return refusal(); }
std::string PipeServer::handleAddExternalPlugin(const std::string&) { return refusal(); }
std::string PipeServer::handleInsertPlugin(const std::string&) { return refusal(); }
std::string PipeServer::handleMovePlugin(const std::string&) { return refusal(); }
std::string PipeServer::handleSetPluginEnabled(const std::string&) { return refusal(); }
std::string PipeServer::handleRemovePluginPhased(const std::string&) { return refusal(); }
std::string PipeServer::handleGetPluginParams(const std::string&) { return refusal(); }
std::string PipeServer::handleSetPluginParam(const std::string&) { return refusal(); }
std::string PipeServer::handleSetPluginParams(const std::string&) { return refusal(); }
std::string PipeServer::handleListPluginPresets(const std::string&) { return refusal(); }
std::string PipeServer::handleLoadPluginPreset(const std::string&) { return refusal(); }
// No window is created, so the close handlers have nothing to tear down and may be called without
// an earlier open.
std::string PipeServer::handleOpenPluginEditor(const std::string&) { return refusal(); }
std::string PipeServer::handleClosePluginEditorPhased(const std::string&) { return refusal(); }
std::string PipeServer::handleOpenInstrumentEditor(const std::string&) { return refusal(); }
std::string PipeServer::handleCloseInstrumentEditor(const std::string&) { return refusal(); }
std::string PipeServer::handleSetEditorHost(const std::string&) { return refusal(); }
std::string PipeServer::handleGetPluginTelemetry(const std::string&) { return refusal(); }

// The signatures must keep matching the declarations in PipeServer exactly, because a member
// defined outside its class has to be declared in it. Changing a handler's parameters there means
// changing it here too.
std::string PipeServer::handleCreateMidiChannel(const std::string&) { return refusal(); }
std::string PipeServer::handleGetChannelInstrument(const std::string&) { return refusal(); }
std::string PipeServer::handleRemoveMidiChannel(const std::string&) { return refusal(); }
std::string PipeServer::handleSetChannelInstrumentEnabled(const std::string&) { return refusal(); }
std::string PipeServer::handleSetChannelMidiDevice(const std::string&) { return refusal(); }
std::string PipeServer::handleSetChannelMidiFilter(const std::string&) { return refusal(); }

// The catalogue's replies as on a machine where nothing is found.
std::string listAudioSessionsReply() { return makeOkDataReply("[]"); }
// A success reply whose data is an empty JSON array, so a caller goes down its normal path with
// zero entries and not its error path.
std::string listInstalledAppsReply() { return makeOkDataReply("[]"); }
// The requested names are ignored: asking for three icons yields an empty array, not three empty
// entries, so results cannot be matched to requests by position.
std::string appIconsReply(const std::vector<std::string>&) { return makeOkDataReply("[]"); }

}  // namespace kova
