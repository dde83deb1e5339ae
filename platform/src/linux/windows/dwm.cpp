/*
 * Answers DWM-style attribute calls and questions about maximised and covered windows on X11, over
 * a connection of its own kept in one mutex-guarded state. Cloaking empties a window's shapes and
 * marks it with the _KOVA_CLOAKED property, which the cloak query and the covering test read back
 * from the server. Corner, border and margin calls change nothing on screen; they are recorded for
 * dwmRecordOf and dwmDecoratedWindows. The public calls that work on a window first confirm that
 * it exists, and do so under the lock.
 */
#include "kova/platform/windows/dwm.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <algorithm>
#include <vector>

#include <X11/Xutil.h>
#include "windows/x_requests.h"

namespace kova::platform {
namespace {
using detail::xChecked;
using detail::xid;

// While set, cloak calls fail with E_FAIL before reaching the server. Both switches are atomic
// because their setters do not take the state's mutex.
std::atomic<bool> gCloakFails{false};
// Decides only the return code of corner and border calls, S_OK or E_NOTIMPL; the values are
// recorded either way.
std::atomic<bool> gDecorationsSupported{false};

// The layer's own connection: calls come from the message thread, the lock keeps a test
// thread's reads orderly.
struct DwmState {
    // Helpers whose names end in Locked expect the caller to hold this.
    std::mutex mutex;
    Display* display = nullptr;
    bool opened = false;
    // Keyed by the handle's numeric value. An entry appears with the first set or margin call on
    // an existing window and is not removed when the window goes.
    std::map<std::uintptr_t, DwmRecord> records;
    std::vector<HWND> decorated;  // in the order of their first corner or border call
};

DwmState& dwmState() {
    static DwmState s;
    return s;
}

void noteDecorated(DwmState& s, HWND window) {
    if (std::find(s.decorated.begin(), s.decorated.end(), window) == s.decorated.end())
        s.decorated.push_back(window);
}

Display* displayLocked(DwmState& s) {
    if (!s.opened) {
        // Set before the attempt, so a connection that fails once is not tried again and the
        // display stays null.
        s.opened = true;
        s.display = XOpenDisplay(nullptr);
    }
    return s.display;
}

// A null display answers false, so callers can pass the result of displayLocked unchecked and use
// the display once this has said yes.
bool isWindowLocked(Display* display, Window window) {
    if (display == nullptr || window == 0)
        return false;
    XWindowAttributes attributes;
    Status status = 0;
    const bool ok = xChecked(display, [&] { status = XGetWindowAttributes(display, window, &attributes); });
    return ok && status != 0;
}

bool setCloak(Display* display, Window window, bool cloak) {
    const Atom atom = XInternAtom(display, "_KOVA_CLOAKED", False);
    return xChecked(display, [&] {
        if (cloak) {
            // Setting a shape from zero rectangles leaves an empty region: the window stays mapped
            // but shows nothing.
            XShapeCombineRectangles(display, window, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
            // The input region is emptied as well, so pointer events pass to whatever lies
            // beneath.
            XShapeCombineRectangles(display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
            // Must be a long, since Xlib reads format 32 data as C longs.
            const long one = 1;
            XChangeProperty(display, window, atom, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&one), 1);
        } else {
            // A mask of 0 is None, which removes the shape and gives the window its plain
            // rectangle back.
            XShapeCombineMask(display, window, ShapeBounding, 0, 0, 0, ShapeSet);
            XShapeCombineMask(display, window, ShapeInput, 0, 0, 0, ShapeSet);
            XDeleteProperty(display, window, atom);
        }
    });
}

// Reads `count` numbers of a property. It succeeds only when at least that many are there and
// otherwise leaves `values` untouched, so the defaults a caller put in remain.
bool readCardinal(Display* display, Window window, const char* name, long* values, unsigned long count) {
    const Atom atom = XInternAtom(display, name, False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool ok = xChecked(display, [&] {
        XGetWindowProperty(display, window, atom, 0, static_cast<long>(count), False, XA_CARDINAL, &type, &format,
                           &items, &after, &data);
    });
    const bool found = ok && data != nullptr && format == 32 && items >= count;
    // Format 32 items arrive as C longs, whatever the size of a long, so the byte count uses
    // sizeof(long).
    if (found)
        std::memcpy(values, data, count * sizeof(long));
    if (data != nullptr)
        XFree(data);
    return found;
}

}  // namespace

HRESULT DwmSetWindowAttribute(HWND window, DWORD attribute, const void* value, DWORD size) {
    // The attributes handled below are all 32 bits wide, so one size check covers them.
    if (value == nullptr || size != 4)
        return E_INVALIDARG;
    DWORD word = 0;
    std::memcpy(&word, value, 4);
    DwmState& s = dwmState();
    std::lock_guard lock(s.mutex);
    Display* display = displayLocked(s);
    if (!isWindowLocked(display, xid(window)))
        return E_INVALIDARG;
    // Creates the record if there is none yet, even when the attribute is then refused.
    DwmRecord& record = s.records[reinterpret_cast<std::uintptr_t>(window)];
    switch (attribute) {
        case DWMWA_CLOAK:
            // Counted before the failure switch is looked at, so a call that is made to fail still
            // shows in the record.
            ++record.cloakCalls;
            if (gCloakFails.load())
                return E_FAIL;
            return setCloak(display, xid(window), word != 0) ? S_OK : E_FAIL;
        case DWMWA_WINDOW_CORNER_PREFERENCE:
            noteDecorated(s, window);
            record.cornerPreference = word;
            return gDecorationsSupported.load() ? S_OK : E_NOTIMPL;
        case DWMWA_BORDER_COLOR:
            noteDecorated(s, window);
            record.borderColour = word;
            return gDecorationsSupported.load() ? S_OK : E_NOTIMPL;
        default:
            return E_INVALIDARG;
    }
}

// The cloak state is read under DWMWA_CLOAKED, whereas it is set under DWMWA_CLOAK. The required
// size depends on the attribute, so it is checked in each branch.
HRESULT DwmGetWindowAttribute(HWND window, DWORD attribute, void* value, DWORD size) {
    if (value == nullptr)
        return E_POINTER;
    DwmState& s = dwmState();
    std::lock_guard lock(s.mutex);
    Display* display = displayLocked(s);
    const Window w = xid(window);
    if (!isWindowLocked(display, w))
        return E_INVALIDARG;
    if (attribute == DWMWA_CLOAKED) {
        if (size != 4)
            return E_INVALIDARG;
        long flag = 0;
        // Read from the window rather than from the records, so a mark set by another process
        // counts too. A missing property means not cloaked.
        const DWORD cloaked = readCardinal(display, w, "_KOVA_CLOAKED", &flag, 1) && flag != 0 ? 1u : 0u;
        std::memcpy(value, &cloaked, 4);
        return S_OK;
    }
    if (attribute == DWMWA_EXTENDED_FRAME_BOUNDS) {
        if (size != sizeof(RECT))
            return E_INVALIDARG;
        XWindowAttributes attributes;
        int x = 0, y = 0;
        Window child = 0;
        // Translates the window's origin to the root, because its attributes are relative to the
        // frame when it has one.
        const bool ok = xChecked(display, [&] {
            XGetWindowAttributes(display, w, &attributes);
            XTranslateCoordinates(display, w, DefaultRootWindow(display), 0, 0, &x, &y, &child);
        });
        if (!ok)
            return E_FAIL;
        long extents[4] = {0, 0, 0, 0};  // left, right, top, bottom
        // The result is ignored on purpose: without the property the zeros stand and the bounds
        // are those of the window alone.
        readCardinal(display, w, "_NET_FRAME_EXTENTS", extents, 4);
        // Grows the window by the frame on each side. A window at 100, 130 of 800 by 600 with
        // extents 4, 4, 24, 4 gives left 96, top 106, right 904, bottom 734.
        RECT rect{static_cast<LONG>(x - extents[0]), static_cast<LONG>(y - extents[2]),
                      static_cast<LONG>(x + attributes.width + extents[1]),
                      static_cast<LONG>(y + attributes.height + extents[3])};
        std::memcpy(value, &rect, sizeof rect);
        return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT DwmExtendFrameIntoClientArea(HWND window, const MARGINS* margins) {
    if (margins == nullptr)
        return E_INVALIDARG;
    DwmState& s = dwmState();
    std::lock_guard lock(s.mutex);
    if (!isWindowLocked(displayLocked(s), xid(window)))
        return E_INVALIDARG;
    DwmRecord& record = s.records[reinterpret_cast<std::uintptr_t>(window)];
    // The margins are only recorded; no request goes out to change the frame.
    record.hasMargins = true;
    record.margins = *margins;
    ++record.marginCalls;
    return S_OK;
}

DwmRecord dwmRecordOf(HWND window) {
    DwmState& s = dwmState();
    std::lock_guard lock(s.mutex);
    const auto it = s.records.find(reinterpret_cast<std::uintptr_t>(window));
    // A window without a record gets a default one. The copy remains valid after the lock is
    // released.
    return it == s.records.end() ? DwmRecord{} : it->second;
}

std::vector<HWND> dwmDecoratedWindows() {
    DwmState& s = dwmState();
    std::lock_guard lock(s.mutex);
    return s.decorated;
}

void setDwmCloakFails(bool fail) { gCloakFails.store(fail); }
void setDwmDecorationsSupported(bool supported) { gDecorationsSupported.store(supported); }

}  // namespace kova::platform

namespace kova::platform {
namespace {

// Reads up to 64 atoms. A missing property, another type or an error gives an empty list.
std::vector<Atom> readAtoms(Display* display, Window window, const char* name) {
    const Atom atom = XInternAtom(display, name, False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> out;
    xChecked(display, [&] {
        XGetWindowProperty(display, window, atom, 0, 64, False, XA_ATOM, &type, &format, &items, &after, &data);
    });
    if (data != nullptr && format == 32)
        out.assign(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + items);
    if (data != nullptr)
        XFree(data);
    return out;
}

bool hasAtom(Display* display, Window window, const char* property, const char* value) {
    const Atom wanted = XInternAtom(display, value, False);
    for (const Atom a : readAtoms(display, window, property))
        if (a == wanted)
            return true;
    return false;
}

// Lists the children in stacking order, bottom to top, which the covering test relies on. If the
// window is gone the list is empty and `parent` receives 0.
std::vector<Window> childrenOf(Display* display, Window window, Window* parent = nullptr) {
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    xChecked(display, [&] {
        if (XQueryTree(display, window, &root, &up, &children, &count) == 0)
            count = 0;
    });
    if (children != nullptr) {
        out.assign(children, children + count);
        XFree(children);
    }
    if (parent != nullptr)
        *parent = up;
    return out;
}

// The root's child holding `window` (the window manager's frame, or the window itself).
Window topLevelOf(Display* display, Window window) {
    const Window root = DefaultRootWindow(display);
    Window current = window;
    // The limit ends the climb even if windows are reparented while it runs.
    for (int depth = 0; depth < 32; ++depth) {
        Window parent = 0;
        childrenOf(display, current, &parent);
        // A parent of 0 means the query failed; the climb then ends at the last window reached.
        if (parent == 0 || parent == root)
            return current;
        current = parent;
    }
    return current;
}

// The window manager puts WM_STATE on the application windows it manages, so the property tells a
// client window from a frame. `state` receives its first number, or 0 when the property is
// missing.
bool hasWmState(Display* display, Window window, long* state = nullptr) {
    long values[1] = {0};
    const Atom atom = XInternAtom(display, "WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    xChecked(display, [&] {
        // The atom is passed twice because the property's type is WM_STATE too.
        XGetWindowProperty(display, window, atom, 0, 2, False, atom, &type, &format, &items, &after, &data);
    });
    const bool found = data != nullptr && format == 32 && items >= 1;
    if (found)
        std::memcpy(values, data, sizeof(long));
    if (data != nullptr)
        XFree(data);
    if (state != nullptr)
        *state = values[0];
    return found;
}

// The application's window inside a top-level frame.
Window clientOf(Display* display, Window top) {
    // Looks at the window itself, then its children and grandchildren, for the first with
    // WM_STATE. If none has it, the top window stands for itself, as with a window no manager has
    // taken in.
    if (hasWmState(display, top))
        return top;
    for (const Window child : childrenOf(display, top)) {
        if (hasWmState(display, child))
            return child;
        for (const Window grandchild : childrenOf(display, child))
            if (hasWmState(display, grandchild))
                return grandchild;
    }
    return top;
}

// Gives the window's place in root coordinates without its border; `out` is left alone on failure.
bool rootRect(Display* display, Window window, XRectangle& out) {
    XWindowAttributes attributes;
    int x = 0, y = 0;
    Window child = 0;
    Status status = 0;
    const bool ok = xChecked(display, [&] {
        status = XGetWindowAttributes(display, window, &attributes);
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    });
    if (!ok || status == 0)
        return false;
    out = XRectangle{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(attributes.width),
                     static_cast<unsigned short>(attributes.height)};
    return true;
}

// Follows the WM_TRANSIENT_FOR links upwards, so a dialog of a dialog of `owner` counts as owned
// too.
bool ownedBy(Display* display, Window client, Window owner) {
    Window current = client;
    // The limit ends the walk when two windows name each other as owner.
    for (int depth = 0; depth < 16; ++depth) {
        Window next = 0;
        if (!xChecked(display, [&] { XGetTransientForHint(display, current, &next); }) || next == 0)
            return false;
        if (next == owner)
            return true;
        current = next;
    }
    return false;
}

}  // namespace

BOOL IsZoomed(HWND window) {
    DwmState& s = dwmState();
    std::lock_guard lock(s.mutex);
    Display* display = displayLocked(s);
    if (!isWindowLocked(display, xid(window)))
        return FALSE;
    // Both directions are required: a window maximised only in height is not zoomed.
    return hasAtom(display, xid(window), "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT") &&
                   hasAtom(display, xid(window), "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_HORZ")
               ? TRUE
               : FALSE;
}

// Tells whether an ordinary window of someone else lies above this one and overlaps it, be it by a
// single pixel. The stack above is walked from the bottom, cheap checks first, and the first
// window that passes all of them decides. If the window cannot be found or measured, the answer is
// false.
bool IsWindowCoveredByOthers(HWND window) {
    DwmState& s = dwmState();
    std::lock_guard lock(s.mutex);
    Display* display = displayLocked(s);
    const Window own = xid(window);
    if (!isWindowLocked(display, own))
        return false;
    // The root's children are frames where a manager adds them, so the frame has to be looked up
    // in the stack, not the window itself.
    const Window ownTop = topLevelOf(display, own);
    XRectangle ownRect{};
    if (!rootRect(display, ownTop, ownRect))
        return false;
    const std::vector<Window> stack = childrenOf(display, DefaultRootWindow(display));  // bottom to top
    const auto ownAt = std::find(stack.begin(), stack.end(), ownTop);
    if (ownAt == stack.end())
        return false;
    // The windows above it, read under one error check: one that went away meanwhile answers 0.
    const std::vector<Window> aboveOwn(ownAt + 1, stack.end());
    std::vector<XWindowAttributes> aboveAttributes(aboveOwn.size());
    // Starts at 0, so an entry that was not filled in is skipped like a window that has gone.
    std::vector<Status> aboveStatus(aboveOwn.size(), 0);
    xChecked(display, [&] {
        for (std::size_t i = 0; i < aboveOwn.size(); ++i)
            aboveStatus[i] = XGetWindowAttributes(display, aboveOwn[i], &aboveAttributes[i]);
    });
    for (std::size_t i = 0; i < aboveOwn.size(); ++i) {
        const Window top = aboveOwn[i];
        const XWindowAttributes& attributes = aboveAttributes[i];
        if (aboveStatus[i] == 0)
            continue;
        // Unmapped windows hide nothing, and override-redirect ones are outside the manager's
        // control, typically menus and tooltips.
        if (attributes.map_state != IsViewable || attributes.override_redirect)
            continue;
        // Where it lies first: a root child's attributes are in root coordinates, and the
        // checks of its client below cost several round trips each. The liveness probe asks
        // this on every tick.
        const int border = attributes.border_width;
        // The attributes' width leaves out the border, so it is added on both sides: 100 wide with
        // a border of 2 covers 104.
        const int left = attributes.x, topEdge = attributes.y;
        const int width = attributes.width + 2 * border, height = attributes.height + 2 * border;
        // Edges are exclusive: a window starting at x 300 does not overlap one that spans 100 to
        // 300.
        const bool overlaps = left < ownRect.x + ownRect.width && ownRect.x < left + width &&
                              topEdge < ownRect.y + ownRect.height && ownRect.y < topEdge + height && width > 0 &&
                              height > 0;
        if (!overlaps)
            continue;
        // The properties checked from here on belong to the client, not to the frame around it.
        const Window client = clientOf(display, top);
        long wmState = 0;
        if (hasWmState(display, client, &wmState) && wmState == IconicState)
            continue;
        // A cloaked window is still mapped and keeps its size, so only the mark shows that it
        // covers nothing.
        long cloaked = 0;
        if (readCardinal(display, client, "_KOVA_CLOAKED", &cloaked, 1) && cloaked != 0)
            continue;
        // The window's own dialogs and tool windows may lie above it without counting as cover.
        if (ownedBy(display, client, own))
            continue;
        // A dock (a panel, the taskbar) stays on top as a topmost window does.
        if (hasAtom(display, client, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_UTILITY") ||
            hasAtom(display, client, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK") ||
            hasAtom(display, client, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE") ||
            hasAtom(display, client, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"))
            continue;
        return true;
    }
    return false;
}

}  // namespace kova::platform
