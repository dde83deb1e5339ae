// JUCE 7's run loop sleeps in poll() until its X connection's socket is readable. A round trip
// made anywhere else on that connection (a timer asking whether a window is minimised, a
// clipboard read, JUCE waiting for one event type) can take events off the socket into Xlib's
// queue, and requests can wait in Xlib's output buffer; nothing then wakes the loop until more
// bytes arrive, so a click, a paste request or a hide waits for the next input. Every program
// that links this library has its calls of poll() routed here (see CMakeLists.txt): a wait that
// includes the X connection returns at once, with the connection readable, while Xlib holds
// events or unsent requests, so JUCE's own handler (whose XPending flushes) takes them.
#include <poll.h>

#include "paint_before_sleep.h"

#ifdef __linux__
// JUCE's window system, with the X headers it needs.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>
#endif

extern "C" int __real_poll(pollfd* fds, nfds_t count, int timeoutMs);

namespace {

#ifdef __linux__
// Read without Xlib's lock: only the message thread takes events off the connection, and a
// stale view of another thread's request costs one early look, which that thread's flush or
// the next pass of the loop settles.
bool xlibHoldsWork(::Display* display) {
    auto* own = reinterpret_cast<_XPrivDisplay>(display);
    const int queued = __atomic_load_n(&own->qlen, __ATOMIC_RELAXED);
    const auto* bufferStart = __atomic_load_n(&own->private12, __ATOMIC_RELAXED);
    const auto* bufferNext = __atomic_load_n(&own->private13, __ATOMIC_RELAXED);
    return queued > 0 || bufferNext != bufferStart;
}

::Display* juceDisplay() {
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
}

// JUCE's loop waits on its X connection among its other descriptors; Xlib's own waits during a
// round trip watch the connection alone.
bool isMessageLoopWait(const pollfd* fds, nfds_t count, int connection) {
    if (count < 2)
        return false;
    for (nfds_t i = 0; i < count; ++i)
        if (fds[i].fd == connection && (fds[i].events & POLLIN) != 0)
            return true;
    return false;
}
#endif

}  // namespace

extern "C" int __wrap_poll(pollfd* fds, nfds_t count, int timeoutMs) {
#ifdef __linux__
    if (::Display* display = juceDisplay(); display != nullptr) {
        const int connection = ConnectionNumber(display);
        // What the messages just handled asked to repaint is painted before the loop sleeps; its
        // requests are then in Xlib's buffer, which the check below sends.
        if (isMessageLoopWait(fds, count, connection))
            kova::juce8::detail::paintPendingRepaints();
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].fd != connection || (fds[i].events & POLLIN) == 0 || !xlibHoldsWork(display))
                continue;
            // Whatever else is ready is reported too; nothing waits.
            int ready = __real_poll(fds, count, 0);
            if (ready < 0)
                return ready;
            if (fds[i].revents == 0)
                ++ready;
            fds[i].revents |= POLLIN;
            return ready;
        }
    }
#endif
    return __real_poll(fds, count, timeoutMs);
}
