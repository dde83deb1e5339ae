// The natives through which the page sets the output device, cable mutes, routes, app icons,
// buses and sends, virtual endpoints, the default-endpoint policy and the latency target.
#pragma once

#include <juce_core/juce_core.h>

#include "app/bridge/natives/command_natives.h"

// The names, in the order the index lists them.
const juce::StringArray& mixerNativeNames();

// The native registered as `name`; empty when `name` is not one of these.
kova::ui::NativeFunction makeMixerNative(const juce::String& name, native_forms::RequestSender send);
