/*
 * Maps page names to engine commands that take no parameters, and builds natives that send such a
 * command and forward the reply. The caller looks the command up first and passes it on. One
 * further native answers a fixed error without asking the engine.
 */
#include "app/bridge/natives/engine_passthrough_natives.h"

#include "app/bridge/natives/native_answers.h"

namespace {

struct Passthrough {
    const char* native;
    const char* command;
};

// Most names equal their command, but getEngineState sends getStatus and getDevices sends
// listDevices, so the page's name cannot stand in for the command.
constexpr Passthrough kPassthroughs[] = {
    {"getEngineState", "getStatus"},
    {"getSessionSnapshot", "getSessionSnapshot"},
    {"getDevices", "listDevices"},
    {"getCables", "getCables"},
    {"getLoudness", "getLoudness"},
    {"resetLoudness", "resetLoudness"},
    {"listAudioSessions", "listAudioSessions"},
    {"listInstalledApps", "listInstalledApps"},
    {"getRoutes", "getRoutes"},
    {"listMidiDevices", "listMidiDevices"},
    {"listPlugins", "listPlugins"},
    {"rescanPlugins", "rescanPlugins"},
    {"getPluginScanStatus", "getPluginScanStatus"},
    {"listPluginTypes", "listPluginTypes"},
    {"listInputDevices", "listInputDevices"},
    {"getMidiControlEvents", "getMidiControlEvents"},
    {"getBusOutputs", "getBusOutputs"},
    {"listDriverEndpoints", "listDriverEndpoints"},
    {"getDefaultEndpointPolicy", "getDefaultEndpointPolicy"},
    {"getAudioLatency", "getAudioLatency"},
    {"resyncMonitor", "resyncMonitor"},
};

}  // namespace

juce::String passthroughCommandOf(const juce::String& nativeName) {
    for (const auto& entry : kPassthroughs) {
        if (nativeName == entry.native) return entry.command;
    }
    return {};
}

// The engine client is captured by reference and must outlive the native.
kova::ui::NativeFunction makeEnginePassthroughNative(EngineClient& engineClient, const juce::String& command) {
    // Built once, as {"cmd":"getStatus"} for example. The command is pasted in unescaped, so it
    // must be a plain name from the table; the empty result for an unknown name has to be caught
    // before this call.
    const juce::String request = "{\"cmd\":\"" + command + "\"}";
    // Whatever arguments the page passes are ignored.
    return [&engineClient, request](const juce::Array<juce::var>&, kova::ui::NativeFunctionCompletion completion) {
        engineClient.send(request, [completion = std::move(completion)](bool answered, const juce::String& reply) {
            forwardEngineReply(completion, answered, reply);
        });
    };
}

kova::ui::NativeFunction makeSetEngineSettingsNative() {
    const juce::String message = "runtime engine settings not yet exposed";
    return [message](const juce::Array<juce::var>&, kova::ui::NativeFunctionCompletion completion) {
        completeError(completion, message);
    };
}
