#include "windows/frame_origin.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "windows/x_requests.h"

namespace kova::platform::detail {

bool frameOrigin(Display* display, Window window, int* x, int* y) {
    Window child = 0;
    if (!xChecked(display, [&] { XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, x, y, &child); }))
        return false;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    xChecked(display, [&] {
        XGetWindowProperty(display, window, XInternAtom(display, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL,
                           &type, &format, &items, &after, &data);
    });
    if (data != nullptr && format == 32 && items == 4) {
        const auto* extents = reinterpret_cast<const long*>(data);  // left, right, top, bottom
        *x -= static_cast<int>(extents[0]);
        *y -= static_cast<int>(extents[2]);
    }
    if (data != nullptr) XFree(data);
    return true;
}

}  // namespace kova::platform::detail
