// JUCE 7 reads its X connection only when the socket is readable. A round trip made anywhere
// else on that connection (JUCE asking whether a window is minimised, from a timer, say) can
// take events off the socket into Xlib's queue, where they wait until more bytes arrive: a
// click on the tray icon then goes unanswered until the pointer next moves. The watch hands
// such events to JUCE's own handler. Other platforms' JUCE needs none of it.
#pragma once

#include <juce_events/juce_events.h>

namespace kova::juce8 {

class StrandedXEventWatch : private juce::Timer {
public:
    // Checks every few milliseconds on the message thread; costs no round trip.
    StrandedXEventWatch();
    ~StrandedXEventWatch() override;

    // Hands events already in Xlib's queue to JUCE; whether there were any.
    static bool dispatchStranded();

private:
    void timerCallback() override;
};

}  // namespace kova::juce8
