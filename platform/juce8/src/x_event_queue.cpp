/*
 * Polls for X events that already sit in Xlib's queue, where a wait on the socket would not notice
 * them. A timer started on construction checks every 10 ms and, when it finds some, runs JUCE's
 * own callback for the connection.
 */
#include "kova/juce8/x_event_queue.h"

#if JUCE_LINUX
// JUCE's window system and its lock, with the X headers they need.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>
// JUCE's run-loop entry that runs one descriptor's callback.
#include <juce_events/native/juce_linux_EventLoopInternal.h>
#endif

namespace kova::juce8 {

namespace {
constexpr int kCheckIntervalMs = 10;
}

StrandedXEventWatch::StrandedXEventWatch() {
#if JUCE_LINUX
    startTimer(kCheckIntervalMs);
#endif
}

StrandedXEventWatch::~StrandedXEventWatch() { stopTimer(); }

bool StrandedXEventWatch::dispatchStranded() {
#if JUCE_LINUX
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    ::Display* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr)
        return false;
    int queued = 0;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        // QueuedAlready counts without reading the socket or flushing requests. The lock ends with
        // this block, before JUCE's callback runs.
        queued = XEventsQueued(display, QueuedAlready);
    }
    if (queued <= 0)
        return false;
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(ConnectionNumber(display));
    return true;
#else
    return false;
#endif
}

void StrandedXEventWatch::timerCallback() { dispatchStranded(); }

}  // namespace kova::juce8
