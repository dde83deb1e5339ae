#include "app/bridge/bridge.h"

#include "app/bridge/natives/application_natives.h"
#include "app/bridge/natives/chain_natives.h"
#include "app/bridge/natives/engine_passthrough_natives.h"
#include "app/bridge/natives/help_natives.h"
#include "app/bridge/natives/instrument_natives.h"
#include "app/bridge/natives/mixer_natives.h"
#include "app/bridge/natives/service_natives.h"
#include "app/bridge/natives/window_natives.h"
#include "app/store/page/steam_bridge_functions.h"

namespace {

// The index, in registration order; entry n is kIndex[n - 1].
constexpr const char* kIndex[] = {
    "windowControl", "windowDrag", "windowDoubleClick", "hideToTray", "setCloseToTray", "toggleWindow",
    "setGlobalHotkeys", "getGlobalHotkeyStatus", "getNativeMicKill", "logDiagnostic", "getSystemLanguage",
    "setAutostart", "getAutostart", "getAppVersion", "getOsBuild", "getRuntimeContext", "getAppInfo",
    "getThirdPartyNotices", "getStreamDeckLinkToken", "openExternalUrl", "getEngineState", "getSessionSnapshot",
    "getDevices", "getCables", "getLoudness", "resetLoudness", "setDevice", "setChannelMute", "listAudioSessions",
    "listInstalledApps", "getAppIcons", "saveFile", "pickInstalledApp", "setRoute", "getRoutes", "listMidiDevices",
    "listPlugins", "rescanPlugins", "getPluginScanStatus", "listPluginTypes", "getPluginChain", "addExternalPlugin",
    "restoreChain", "createMidiChannel", "removeMidiChannel", "setChannelMidiDevice", "setChannelInstrument",
    "getChannelInstrument", "setChannelMidiFilter", "setChannelInstrumentEnabled", "listInputDevices",
    "createInputChannel", "removeInputChannel", "setChannelInputDevice", "setControlSurfaceDevice",
    "getMidiControlEvents", "addPluginToChain", "insertPluginIntoChain", "removePluginFromChain", "openPluginEditor",
    "closePluginEditor", "getPluginTelemetry", "openInstrumentEditor", "closeInstrumentEditor", "setEditorHost",
    "movePluginInChain", "setPluginEnabled", "setPluginParam", "setPluginParams", "getPluginParams",
    "listPluginPresets", "loadPluginPreset", "getInstrumentParams", "setInstrumentParam", "listInstrumentPresets",
    "loadInstrumentPreset", "getInstrumentTelemetry", "restoreInstrumentParams", "setMasterGain", "setMasterMute",
    "setMonitorBus", "setBusOutputDevice", "getBusOutputs", "setSend", "clearCableSends", "listDriverEndpoints",
    "claimEndpoint", "releaseEndpoint", "renameEndpoint", "getDefaultEndpointPolicy", "setDefaultEndpointPolicy",
    "getAudioLatency", "setAudioLatency", "resyncMonitor", "getTelemetryPolicy", "setTelemetryChoices",
    "sendFeedback", "openDiagnosticsFolder", "getUpdateStatus", "applyUpdate", "checkForUpdates", "getInstallHealth",
    "repairInstall", "setEngineSettings"};
// The constants below are positions in this table. The count catches an added or removed name but
// not a changed order, so moving an entry means checking those numbers by hand.
static_assert(std::size(kIndex) == 104);

// One-based positions: 12 and 13 are setAutostart and getAutostart, 99 to 103 run from
// getUpdateStatus to repairInstall, and 104 is setEngineSettings.
constexpr int kAutostartFirst = 12, kAutostartLast = 13;
constexpr int kUpdateFirst = 99, kUpdateLast = 103;
constexpr int kEngineSettings = 104;

native_forms::RequestSender engineSender(EngineClient& engineClient) {
    // Holds the client by reference, so the client must outlive the registered functions; the
    // Bridge itself need not.
    return [&engineClient](juce::String request, EngineClient::ReplyCallback onReply) {
        engineClient.send(std::move(request), std::move(onReply));
    };
}

// In the place of a native whose family is not built yet.
kova::ui::NativeFunction notYetBuilt() {
    return [](const juce::Array<juce::var>&, kova::ui::NativeFunctionCompletion completion) {
        // Completes with an error so that a page waiting for this call gets an answer instead of
        // none.
        completeError(completion, "not yet built");
    };
}

}  // namespace

kova::ui::BrowserOptions Bridge::apply(kova::ui::BrowserOptions options) const {
    bool autostartAllowed = true;
    bool updatesAllowed = true;
    // Numbers count from 1 to match the table's constants, hence the index number - 1.
    for (int number = 1; number <= kEngineSettings; ++number) {
        const juce::String name = kIndex[number - 1];
        // The permission is read once, at the first entry of a group, and held for the whole
        // group, so its functions are registered or left out together. The autostart pair and the
        // update group each take their own snapshot.
        if (number == kAutostartFirst) autostartAllowed = kova::steam::SteamworksRuntime::instance().snapshot().updaterAllowed;
        if (number == kUpdateFirst) updatesAllowed = kova::steam::SteamworksRuntime::instance().snapshot().updaterAllowed;
        // When both groups are refused, 2 + 5 of the 104 names are skipped and 97 from the table
        // are registered.
        if (number >= kAutostartFirst && number <= kAutostartLast && !autostartAllowed) continue;
        if (number >= kUpdateFirst && number <= kUpdateLast && !updatesAllowed) continue;
        if (number == kEngineSettings) {
            // The Steam functions go in here, just ahead of the last entry. This is outside the
            // skipped range, so they are added even when the update group is left out.
            options = kova::steam::addSteamBridgeFunctions(std::move(options));
            options = std::move(options).withNativeFunction(name, makeSetEngineSettingsNative());
            continue;
        }
        // An empty command means the name is no plain passthrough. From here on an empty function
        // means "not mine", so the order of the factories decides should two of them know the same
        // name.
        const auto command = passthroughCommandOf(name);
        kova::ui::NativeFunction function;
        if (command.isNotEmpty()) function = makeEnginePassthroughNative(engineClient, command);
        if (!function) function = makeChainNative(name, engineSender(engineClient), hostFieldsOf(mainWindow));
        if (!function) function = makeInstrumentNative(name, engineSender(engineClient), hostFieldsOf(mainWindow));
        if (!function) function = makeMixerNative(name, engineSender(engineClient));
        if (!function) function = serviceNativeOf(name, telemetry);
        if (!function) function = helpNativeOf(name, mainWindow, post);
        if (!function) function = kova::bridge::makeWindowNative(name, mainWindow, post);
        if (!function) function = kova::bridge::makeApplicationNative(name, hotkeys);
        // Ends the chain, so each name that gets this far is registered with something that can be
        // called.
        if (!function) function = notYetBuilt();
        options = std::move(options).withNativeFunction(name, std::move(function));
    }
    return options;
}

juce::String editorHostFields(juce::DocumentWindow* mainWindow) {
    juce::String handle = "0";
    bool visible = false;
    if (mainWindow) {
        visible = mainWindow->isVisible();
        // A window can exist without a native peer; the handle then stays "0" while the visibility
        // is still the window's own.
        if (auto* peer = mainWindow->getPeer()) {
            // Going through an unsigned integer of pointer size keeps the number from turning
            // negative: a handle of 0x1A2B is written as 6699.
            handle = juce::String(static_cast<juce::uint64>(reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle())));
        }
    }
    // Left without braces so that callers can splice the fields into a larger object, as
    // editorHostRequest does after its "cmd".
    return "\"hwnd\":\"" + handle + "\",\"visible\":" + (visible ? "true" : "false");
}

juce::String editorHostRequest(juce::DocumentWindow* mainWindow) {
    return "{\"cmd\":\"setEditorHost\"," + editorHostFields(mainWindow) + "}";
}

std::function<juce::String(bool)> hostFieldsOf(juce::DocumentWindow* mainWindow) {
    // Captures the bare pointer and reads the window at each call, so the answer follows its
    // present handle and visibility. The null test only covers a bridge built without a window; a
    // window that was given must outlive the function.
    return [mainWindow](bool visibleWithoutWindow) -> juce::String {
        if (mainWindow != nullptr) return editorHostFields(mainWindow);
        // Without a window the caller chooses the visibility, whereas editorHostFields would
        // report false.
        return juce::String("\"hwnd\":\"0\",\"visible\":") + (visibleWithoutWindow ? "true" : "false");
    };
}
