// The natives through which the page manages MIDI and input channels, their instruments and
// the control-surface device.
#pragma once

#include "app/bridge/natives/command_natives.h"

// The names, in the order the index lists them.
const juce::StringArray& instrumentNativeNames();

// The native registered as `name`; empty when `name` is not one of these.
kova::ui::NativeFunction makeInstrumentNative(const juce::String& name, native_forms::RequestSender send,
                                              native_forms::HostFields hostFields);
