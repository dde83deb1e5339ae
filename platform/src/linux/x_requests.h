// The layer's own X connections: window ids as handles, and requests whose protocol errors
// are counted instead of ending the process (a window of another process may vanish between
// two requests). Include after the Xlib headers.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>

namespace kova::platform::detail {

inline Window xid(void* window) { return static_cast<Window>(reinterpret_cast<std::uintptr_t>(window)); }
inline void* xHandle(Window window) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(window)); }

inline std::atomic<int> gXRequestErrors{0};
inline int countXRequestError(Display*, XErrorEvent*) {
    gXRequestErrors.fetch_add(1);
    return 0;
}

// Runs `requests` with X errors counted instead of fatal; answers whether none came.
template <typename Requests>
bool xChecked(Display* display, Requests requests) {
    XSync(display, False);
    auto previous = XSetErrorHandler(&countXRequestError);
    const int before = gXRequestErrors.load();
    requests();
    XSync(display, False);
    XSetErrorHandler(previous);
    return gXRequestErrors.load() == before;
}

}  // namespace kova::platform::detail
