// The natives through which the page manages MIDI and input channels, their instruments and
// the control-surface device.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "app/bridge/command_natives.h"

// The names, in the order the index lists them.
const juce::StringArray& instrumentNativeNames();

// The native registered as `name`; empty when `name` is not one of these.
kova::ui::NativeFunction makeInstrumentNative(const juce::String& name, native_forms::RequestSender send,
                                              juce::DocumentWindow* mainWindow);
