#include "kova/juce8/tray_icon_window.h"

#include <string>

#if JUCE_LINUX
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace kova::juce8 {

#if JUCE_LINUX
namespace {

constexpr int kDockWaitMs = 500;

Window parentOf(Display* display, Window window) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0)
        return 0;
    if (children != nullptr)
        XFree(children);
    return parent;
}

}  // namespace
#endif

bool prepareTrayIconWindow(juce::Component& icon, int size) {
#if JUCE_LINUX
    if (!icon.isOnDesktop())
        icon.addToDesktop(0);
    icon.setSize(size, size);
    // JUCE's first paint of a window sets its bounds again and replaces its size hints; done
    // now, before the hints below and the docking, it cannot undo them inside the tray.
    if (auto* peer = icon.getPeer()) {
        peer->repaint(icon.getLocalBounds());
        peer->performAnyPendingRepaintsNow();
    }
    const auto window = static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(icon.getWindowHandle()));
    if (window == 0)
        return false;
    // A connection of its own: the window is a server object, and JUCE's connection is JUCE's.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    const Window manager = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False));
    // JUCE's own hints name only the size, and a tray reads its width from the minimum.
    if (XSizeHints* hints = XAllocSizeHints()) {
        hints->flags = PMinSize | PBaseSize;
        hints->min_width = hints->base_width = size;
        hints->min_height = hints->base_height = size;
        XSetWMNormalHints(display, window, hints);
        XFree(hints);
    }
    bool docked = false;
    if (manager != None) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = manager;
        event.xclient.message_type = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = 0;  // SYSTEM_TRAY_REQUEST_DOCK
        event.xclient.data.l[2] = static_cast<long>(window);
        XSendEvent(display, manager, False, NoEventMask, &event);
        XSync(display, False);
        const Window root = DefaultRootWindow(display);
        const auto end = juce::Time::getMillisecondCounter() + kDockWaitMs;
        for (;;) {
            const Window parent = parentOf(display, window);
            docked = parent != 0 && parent != root;
            if (docked || juce::Time::getMillisecondCounter() > end)
                break;
            juce::Thread::sleep(2);
        }
    }
    XCloseDisplay(display);
    return docked;
#else
    (void)icon;
    (void)size;
    return true;
#endif
}

void activateForTrayClick(juce::Component& icon) {
#if JUCE_LINUX
    if (auto* peer = icon.getPeer())
        peer->grabFocus();
#else
    (void)icon;
#endif
}

}  // namespace kova::juce8
