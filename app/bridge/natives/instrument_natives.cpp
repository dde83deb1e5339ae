/*
 * Builds the engine requests for MIDI and input channels, their instruments and the control
 * surface. Each native but one is a row of the table handled by the shared command code; opening
 * an instrument editor is written by hand because it adds the window's fields and sends a host
 * request first. makeInstrumentNative checks that one name and then searches the table. Refused
 * arguments complete with the "need (...)" text and send nothing.
 */
#include "app/bridge/natives/instrument_natives.h"

#include "app/bridge/natives/chain_natives.h"
#include "app/bridge/natives/native_argument_forms.h"

using namespace native_forms;

namespace {

constexpr const char* kNeedCable = "need (cable)";

// The fields are written in row order and the least count decides which are optional.
// setChannelInstrument with the cable alone sends format as "builtin" and still writes path,
// classUid and both flags. It fills all six field slots, so a seventh field would need a larger
// array in CommandNative. setControlSurfaceDevice has no cable, so its position 0 is the device.
// The rows are referenced by the natives made from them and must keep static storage.
const CommandNative kInstrumentNatives[] = {
    {"createMidiChannel", "createMidiChannel", 1, kNeedCable, Check::none, {{"cable", 0, Form::integer}}},
    {"removeMidiChannel", "removeMidiChannel", 1, kNeedCable, Check::none,
     {{"cable", 0, Form::integer}, {"forceCleanup", 1, Form::flag}}},
    {"setChannelMidiDevice", "setChannelMidiDevice", 2, "need (cable, deviceIndex)", Check::none,
     {{"cable", 0, Form::integer}, {"device", 1, Form::integer}}},
    {"setChannelMidiFilter", "setChannelMidiFilter", 2, "need (cable, midiChannel)", Check::none,
     {{"cable", 0, Form::integer}, {"midiChannel", 1, Form::integer}}},
    // The cable alone selects the built-in instrument, although the answer names three.
    {"setChannelInstrument", "setChannelInstrument", 1, "need (cable, format, path)", Check::none,
     {{"cable", 0, Form::integer}, {"format", 1, Form::formatOrBuiltin}, {"path", 2, Form::text},
      {"classUid", 3, Form::text}, {"preserveUnavailable", 4, Form::flag}, {"force", 5, Form::flag}}},
    {"getChannelInstrument", "getChannelInstrument", 1, kNeedCable, Check::none, {{"cable", 0, Form::integer}}},
    {"setChannelInstrumentEnabled", "setChannelInstrumentEnabled", 2, "need (cable, enabled)", Check::none,
     {{"cable", 0, Form::integer}, {"enabled", 1, Form::flag}}},
    {"closeInstrumentEditor", "closeInstrumentEditor", 1, kNeedCable, Check::none, {{"cable", 0, Form::integer}}},
    {"getInstrumentParams", "getInstrumentParams", 1, kNeedCable, Check::none, {{"cable", 0, Form::integer}}},
    {"setInstrumentParam", "setInstrumentParam", 3, "need (cable, paramId, value)", Check::none,
     {{"cable", 0, Form::integer}, {"paramId", 1, Form::text}, {"value", 2, Form::number}}},
    {"listInstrumentPresets", "listInstrumentPresets", 1, kNeedCable, Check::none, {{"cable", 0, Form::integer}}},
    {"loadInstrumentPreset", "loadInstrumentPreset", 2, "need (cable, presetIndex)", Check::none,
     {{"cable", 0, Form::integer}, {"presetIndex", 1, Form::integer}}},
    {"getInstrumentTelemetry", "getInstrumentTelemetry", 1, kNeedCable, Check::none, {{"cable", 0, Form::integer}}},
    {"restoreInstrumentParams", "restoreInstrumentParams", 2, "need (cable, params{})", Check::objectOrArrayAtOne,
     {{"cable", 0, Form::integer}, {"params", 1, Form::json}}},
    {"createInputChannel", "createInputChannel", 1, kNeedCable, Check::none, {{"cable", 0, Form::integer}}},
    {"removeInputChannel", "removeInputChannel", 1, kNeedCable, Check::none, {{"cable", 0, Form::integer}}},
    {"setChannelInputDevice", "setChannelInputDevice", 2, "need (cable, deviceId)", Check::none,
     {{"cable", 0, Form::integer}, {"deviceId", 1, Form::text}}},
    {"setControlSurfaceDevice", "setControlSurfaceDevice", 1, "need (deviceIndex)", Check::none,
     {{"device", 0, Form::integer}}},
};

// Works like the opening of a plugin editor, but the cable alone names the instrument, so one
// argument is enough. The count is tested before anything is sent.
kova::ui::NativeFunction openInstrumentEditorNative(RequestSender send, HostFields hostFields) {
    return [send = std::move(send), hostFields = std::move(hostFields)](const juce::Array<juce::var>& args, NativeCompletion completion) {
        if (args.isEmpty()) {
            completeError(completion, kNeedCable);
            return;
        }
        // Sent first so that the host window's data goes out ahead of the opening. Its empty
        // callback discards the reply, and the page hears only about the second request.
        send(editorHostFirstRequest(hostFields), {});
        // The window's pairs are read again for this request, and a missing window is reported as
        // not visible.
        const auto request = RequestText("openInstrumentEditor")
                                 .integer("cable", argument(args, 0))
                                 .fields(hostFields(false))
                                 .finish();
        sendForwarding(send, request, std::move(completion));
    };
}

}  // namespace

// Lists the table's names and openInstrumentEditor in an order of its own, so a native added to
// the table has to be added here as well. The static keeps the returned reference valid after the
// call.
const juce::StringArray& instrumentNativeNames() {
    static const juce::StringArray names = {
        "createMidiChannel", "removeMidiChannel", "setChannelMidiDevice", "setChannelInstrument",
        "getChannelInstrument", "setChannelMidiFilter", "setChannelInstrumentEnabled", "createInputChannel",
        "removeInputChannel", "setChannelInputDevice", "setControlSurfaceDevice", "openInstrumentEditor",
        "closeInstrumentEditor", "getInstrumentParams", "setInstrumentParam", "listInstrumentPresets",
        "loadInstrumentPreset", "getInstrumentTelemetry", "restoreInstrumentParams"};
    return names;
}

kova::ui::NativeFunction makeInstrumentNative(const juce::String& name, RequestSender send,
                                              HostFields hostFields) {
    // This name has no table row, so without the branch the search below would give an empty
    // function.
    if (name == "openInstrumentEditor") return openInstrumentEditorNative(std::move(send), std::move(hostFields));
    // findNative returns a pointer into the static table, so the reference handed on stays valid
    // for as long as the native exists. hostFields goes unused here.
    if (const auto* native = findNative(kInstrumentNatives, name)) return makeCommandNative(*native, std::move(send));
    return {};
}
