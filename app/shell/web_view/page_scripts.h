// The scripts put into every document of the web view: they make the page behave as an
// application surface rather than a browser tab, keep foreign documents away from the
// native functions and report the page's first composed frame.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kova::shell {

// Strips a document that is not on `originJson` (a JSON string literal) of the native bridge
// and, at top level, sends it back to the origin.
juce::String originGuardScript(const juce::String& originJson);
// The native-menu default, the browser-chrome suppression and the accelerator suppression,
// in that order; also evaluated again after an application page has loaded.
juce::String pageDefaultsScript();
// Calls the native function `uiFirstPaint` once, after two animation frames.
juce::String firstPaintHookScript();
// One probe: the page answers `uiPong` with `sentAtMs` and its visibility.
juce::String livenessProbeScript(std::int64_t sentAtMs);

}  // namespace kova::shell
