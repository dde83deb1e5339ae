// The layer's own X connections: window ids as handles, and requests whose protocol errors
// are counted instead of ending the process (a window of another process may vanish between
// two requests). Include after the Xlib headers.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>

namespace kova::platform::detail {

inline Window xid(void* window) { return static_cast<Window>(reinterpret_cast<std::uintptr_t>(window)); }
inline void* xHandle(Window window) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(window)); }

// Errors are counted per connection, so a failed request of another thread on its own
// connection does not fail this one's check. The layer opens a handful of connections; past
// the table's end they share its last count.
struct XErrorCount {
    std::atomic<Display*> display{nullptr};
    std::atomic<int> errors{0};
    std::atomic<int> checks{0};  // checks of this connection under way
};
inline XErrorCount gXErrorCounts[16];

inline XErrorCount& xErrorSlot(Display* display) {
    for (XErrorCount& slot : gXErrorCounts) {
        Display* seen = slot.display.load();
        if (seen == nullptr && slot.display.compare_exchange_strong(seen, display)) return slot;
        if (seen == display) return slot;  // after a lost exchange `seen` is the winner
    }
    return gXErrorCounts[std::size(gXErrorCounts) - 1];
}

// Xlib has one error handler for the whole process. Checks take turns installing theirs, and
// so does anything else of the layer that sets one, so that no thread puts back a handler
// another thread's check still needs.
inline std::recursive_mutex& xErrorHandlerMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// What was installed before the first of the checks under way: errors of connections that are
// not being checked still reach it (JUCE's handler, say).
inline std::atomic<XErrorHandler> gXHandlerBeforeChecks{nullptr};

inline int countXRequestError(Display* display, XErrorEvent* event) {
    XErrorCount& slot = xErrorSlot(display);
    if (slot.checks.load() > 0) {
        slot.errors.fetch_add(1);
        return 0;
    }
    const XErrorHandler before = gXHandlerBeforeChecks.load();
    return before != nullptr ? before(display, event) : 0;
}

// Runs `requests` with X errors counted instead of fatal; answers whether none came.
template <typename Requests>
bool xChecked(Display* display, Requests requests) {
    std::lock_guard lock(xErrorHandlerMutex());
    XErrorCount& slot = xErrorSlot(display);
    XSync(display, False);
    const XErrorHandler previous = XSetErrorHandler(&countXRequestError);
    if (previous != &countXRequestError) gXHandlerBeforeChecks.store(previous);
    slot.checks.fetch_add(1);
    const int before = slot.errors.load();
    requests();
    XSync(display, False);
    const bool clean = slot.errors.load() == before;
    slot.checks.fetch_sub(1);
    XSetErrorHandler(previous);
    return clean;
}

}  // namespace kova::platform::detail
