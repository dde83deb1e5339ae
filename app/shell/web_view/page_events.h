// The page events the web view host emits, as scripts for "window.__kova_emit__". Every
// payload is written by the JSON formatter, so any text from the engine stays one valid
// script.
#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace kova::shell {

// "window.__kova_emit__?.(<name as JSON>,<payload>);"
juce::String eventScript(const juce::String& name, const juce::var& payload);

// The engineState payload of a getStatus reply; none when the reply fails any test.
std::optional<juce::var> statusEventPayload(bool ok, const juce::String& replyText);

// The "data" array of a good list reply (getRoutes, listDevices) as one-line JSON.
std::optional<juce::String> listReplyData(bool ok, const juce::String& replyText);

// The "data" value of a good getCables reply, and of a pushed meter frame.
std::optional<juce::var> cablesReplyData(bool ok, const juce::String& replyText);
std::optional<juce::var> meterFrameData(const juce::String& frameText);

// One script with a channelUpdate per cable of the frame and the cablesActive list; none when
// `data` is not an array. `cables` receives the frame's cable indices.
std::optional<juce::String> meterFrameScript(const juce::var& data, std::vector<int>& cables);

// The connection-lost engineState and a zeroed channelUpdate per cable, in one script.
juce::String connectionLostScript(const std::vector<int>& cables);

juce::String reconcileScript(juce::uint64 token, const juce::String& command, int cable, bool heavy);
juce::String globalHotkeyScript(const juce::String& id, bool down);
// The update client's status text as the payload; none when it is not JSON.
std::optional<juce::String> updateStatusScript(const juce::String& statusJson);

}  // namespace kova::shell
