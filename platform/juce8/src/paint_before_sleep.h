// Painting what repaints left pending before JUCE's message loop sleeps, in place of the X11
// peers' refresh timers (paint_before_sleep.cpp).
#pragma once

namespace kova::juce8::detail {

// Paints every peer's pending repaints; on the message thread only, and not from inside a paint.
void paintPendingRepaints();

}  // namespace kova::juce8::detail
