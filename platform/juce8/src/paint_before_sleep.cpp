// JUCE 7's X11 peers each run a timer at the display's refresh rate (100 Hz where the display
// names none, as Xvfb does) for their whole life, shown, hidden or minimised, only to paint what
// repaints left pending: every window, the tray icon's too, costs the message thread and JUCE's
// timer thread a wake every 10 ms while nothing changes. Every program that links this library
// has its calls of Timer::startTimerHz routed here (see CMakeLists.txt): those peer timers are
// never started, and the message loop paints what is pending in every peer before it sleeps
// (x_queue_before_sleep.cpp), as X toolkits paint on idle. A repaint is painted once the
// messages that asked for it are done, so a burst of them still paints once.
#include "paint_before_sleep.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstring>
#include <typeinfo>

namespace {

// The peers' refresh timer, a class private to JUCE's X11 peer, known by its type's name.
bool isPeerRefreshTimer(const juce::Timer& timer) {
    static const std::type_info* known = nullptr;
    const std::type_info& type = typeid(timer);
    if (known != nullptr)
        return type == *known;
    if (std::strstr(type.name(), "LinuxVBlankManager") == nullptr)
        return false;
    known = &type;
    return true;
}

thread_local bool tPainting = false;

}  // namespace

extern "C" void __wrap__ZN4juce5Timer12startTimerHzEi(juce::Timer* timer, int hz) noexcept {
    if (timer == nullptr || isPeerRefreshTimer(*timer))
        return;
    // As JUCE's own does, through the calls that message_loop_timers.cpp routes where it is
    // linked (JUCE's would call its own startTimer, out of reach of the routing).
    if (hz > 0)
        timer->startTimer(1000 / hz);
    else
        timer->stopTimer();
}

namespace kova::juce8::detail {

void paintPendingRepaints() {
    // A paint's own round trips poll too.
    if (tPainting || !juce::MessageManager::existsAndIsCurrentThread())
        return;
    tPainting = true;
    for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
        if (auto* peer = juce::ComponentPeer::getPeer(i))
            peer->performAnyPendingRepaintsNow();
    tPainting = false;
}

}  // namespace kova::juce8::detail
