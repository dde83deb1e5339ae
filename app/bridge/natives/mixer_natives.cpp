/*
 * Describes the page's mixer calls as a table instead of one function per call. A name is looked
 * up in the table, and the row found there, together with the sender, is turned into a callable
 * native. The names handed to the index form a second list beside the table, and nothing in the
 * code ties the two together, so a new native has to be entered in both.
 */
#include "app/bridge/natives/mixer_natives.h"

using namespace native_forms;

namespace {

// A row holds the page's name, the engine's command, an argument count, the text for a short call,
// a check, and the fields as key, argument position and form. The count covers the arguments
// outside brackets: setSend names four and then [, baseMuted], so it has 4. The two rows with 0
// have no text and use only the IfPresent and IfArray forms. Page and engine names may differ, as
// setMasterGain becomes setBusGain.
const CommandNative kMixerNatives[] = {
    {"setDevice", "selectDevice", 1, "missing deviceId", Check::none, {{"deviceId", 0, Form::text}}},
    // The bus id is required of the page but the engine's command has no field for it.
    {"setChannelMute", "setMute", 3, "need (cable, busId, muted)", Check::none,
     {{"cable", 0, Form::integer}, {"mute", 2, Form::flag}}},
    {"getAppIcons", "getAppIcons", 0, "", Check::none, {{"paths", 0, Form::listIfArray}}},
    {"setRoute", "setRoute", 0, "", Check::none,
     {{"channelId", 0, Form::textIfPresent}, {"appIds", 1, Form::listIfArray}}},
    {"setMasterGain", "setBusGain", 2, "need (busId, db)", Check::none,
     {{"busId", 0, Form::text}, {"gainDb", 1, Form::gain}}},
    {"setMasterMute", "setBusMute", 2, "need (busId, muted)", Check::none,
     {{"busId", 0, Form::text}, {"muted", 1, Form::flag}}},
    {"setMonitorBus", "setMonitorBus", 1, "need (busId)", Check::none, {{"busId", 0, Form::text}}},
    {"setBusOutputDevice", "setBusOutputDevice", 1, "need (busId[, deviceId])", Check::none,
     {{"busId", 0, Form::text}, {"deviceId", 1, Form::text}}},
    {"setSend", "setSend", 4, "need (cable, busId, db, muted[, baseMuted])", Check::none,
     {{"cable", 0, Form::integer}, {"busId", 1, Form::text}, {"gainDb", 2, Form::gain}, {"muted", 3, Form::flag},
      {"baseMuted", 4, Form::flagOrPrevious}}},
    {"clearCableSends", "clearCableSends", 1, "need (cable)", Check::none, {{"cable", 0, Form::integer}}},
    {"claimEndpoint", "claimEndpoint", 3, "need (cable, direction, name)", Check::none,
     {{"cable", 0, Form::integer}, {"direction", 1, Form::text}, {"name", 2, Form::text}}},
    {"releaseEndpoint", "releaseEndpoint", 2, "need (cable, direction)", Check::none,
     {{"cable", 0, Form::integer}, {"direction", 1, Form::text}}},
    {"renameEndpoint", "renameEndpoint", 3, "need (cable, direction, name)", Check::none,
     {{"cable", 0, Form::integer}, {"direction", 1, Form::text}, {"name", 2, Form::text}}},
    {"setDefaultEndpointPolicy", "setDefaultEndpointPolicy", 2, "need (direction, cable)", Check::none,
     {{"direction", 0, Form::text}, {"cable", 1, Form::integer}}},
    {"setAudioLatency", "setAudioLatency", 2, "need (targetMs, adaptive)", Check::none,
     {{"targetMs", 0, Form::integer}, {"adaptive", 1, Form::flag}}},
};

}  // namespace

const juce::StringArray& mixerNativeNames() {
    static const juce::StringArray names = {
        "setDevice", "setChannelMute", "getAppIcons", "setRoute", "setMasterGain", "setMasterMute", "setMonitorBus",
        "setBusOutputDevice", "setSend", "clearCableSends", "claimEndpoint", "releaseEndpoint", "renameEndpoint",
        "setDefaultEndpointPolicy", "setAudioLatency"};
    return names;
}

// The table has static storage, so the row passed on stays valid for as long as any native made
// from it.
kova::ui::NativeFunction makeMixerNative(const juce::String& name, RequestSender send) {
    if (const auto* native = findNative(kMixerNatives, name)) return makeCommandNative(*native, std::move(send));
    return {};
}
