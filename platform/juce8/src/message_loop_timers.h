// JUCE's timers run from the message loop rather than from JUCE's timer thread
// (message_loop_timers.cpp). The routed entry points, for the library's own wrappers.
#pragma once

namespace juce {
class Timer;
}

namespace kova::juce8::detail {

void startTimerOnMessageLoop(juce::Timer* timer, int interval);
void stopTimerOnMessageLoop(juce::Timer* timer);

}  // namespace kova::juce8::detail
