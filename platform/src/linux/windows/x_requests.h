// The layer's own X connections: window ids as handles, and requests whose protocol errors
// are counted instead of ending the process (a window of another process may vanish between
// two requests). Include after the Xlib headers.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <iterator>

namespace kova::platform::detail {

inline Window xid(void* window) { return static_cast<Window>(reinterpret_cast<std::uintptr_t>(window)); }
inline void* xHandle(Window window) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(window)); }

// Errors are counted per connection, so a failed request of another thread on its own
// connection does not fail this one's check. The layer opens a handful of connections; past
// the table's end they share its last count.
struct XErrorCount {
    std::atomic<Display*> display{nullptr};
    std::atomic<int> errors{0};
};
inline XErrorCount gXErrorCounts[16];

inline std::atomic<int>& xErrorCount(Display* display) {
    for (XErrorCount& slot : gXErrorCounts) {
        Display* seen = slot.display.load();
        if (seen == nullptr && slot.display.compare_exchange_strong(seen, display)) return slot.errors;
        if (seen == display) return slot.errors;  // after a lost exchange `seen` is the winner
    }
    return gXErrorCounts[std::size(gXErrorCounts) - 1].errors;
}

inline int countXRequestError(Display* display, XErrorEvent*) {
    xErrorCount(display).fetch_add(1);
    return 0;
}

// Runs `requests` with X errors counted instead of fatal; answers whether none came.
template <typename Requests>
bool xChecked(Display* display, Requests requests) {
    std::atomic<int>& errors = xErrorCount(display);
    XSync(display, False);
    auto previous = XSetErrorHandler(&countXRequestError);
    const int before = errors.load();
    requests();
    XSync(display, False);
    XSetErrorHandler(previous);
    return errors.load() == before;
}

}  // namespace kova::platform::detail
