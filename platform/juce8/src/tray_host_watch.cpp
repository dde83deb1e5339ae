#include "tray_host_watch.h"

#if JUCE_LINUX
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <map>
#include <memory>
#include <string>

namespace kova::juce8::detail {
namespace {

constexpr int kDockWaitMs = 500;
constexpr long kRequestDock = 0;  // SYSTEM_TRAY_REQUEST_DOCK

std::map<juce::Component*, std::unique_ptr<TrayHostWatch>>& watches() {
    // Message thread only. Never destroyed: a watch left at exit must not reach its icon.
    static auto* all = new std::map<juce::Component*, std::unique_ptr<TrayHostWatch>>();
    return *all;
}

::Window parentOf(Display* display, ::Window window) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0)
        return 0;
    if (children != nullptr)
        XFree(children);
    return parent;
}

// JUCE's own hints name only a minimum of 22, and a tray reads the icon's width from them.
void setIconSizeHints(Display* display, ::Window window, int size) {
    if (XSizeHints* hints = XAllocSizeHints()) {
        hints->flags = PMinSize | PBaseSize;
        hints->min_width = hints->base_width = size;
        hints->min_height = hints->base_height = size;
        XSetWMNormalHints(display, window, hints);
        XFree(hints);
    }
}

}  // namespace

TrayHostWatch* TrayHostWatch::of(juce::Component& icon) {
    auto& all = watches();
    if (const auto found = all.find(&icon); found != all.end())
        return found->second.get();
    // A connection of its own: JUCE's connection does not hand root events to anyone else.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return nullptr;
    auto* watch = new TrayHostWatch(icon, display);
    all.emplace(&icon, std::unique_ptr<TrayHostWatch>(watch));
    return watch;
}

TrayHostWatch::TrayHostWatch(juce::Component& iconToWatch, Display* connection)
    : icon(iconToWatch), display(connection), root(DefaultRootWindow(connection)) {
    // A server that goes away stops the watch; it does not end the process. Protocol errors
    // (a window gone between two requests) go to JUCE's handler, which ignores them.
    XSetIOErrorExitHandler(
        display, [](Display*, void* self) { static_cast<TrayHostWatch*>(self)->serverGone = true; }, this);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    selection = XInternAtom(display, name.c_str(), False);
    managerMessage = XInternAtom(display, "MANAGER", False);
    // Listening before the owner is first read: a host starting in between is still heard.
    XSelectInput(display, root, StructureNotifyMask);
    XSync(display, False);
    icon.addComponentListener(this);
    juce::LinuxEventLoop::registerFdCallback(ConnectionNumber(display), [this](int) { handleEvents(); });
    listening = true;
}

TrayHostWatch::~TrayHostWatch() {
    cancelPendingUpdate();
    icon.removeComponentListener(this);
    stopListening();
    if (serverGone)
        return;  // nothing to close on a dead connection
    // The shelf's children go with it: the icon's window is JUCE's to destroy.
    if (const ::Window window = iconWindow(); window != 0 && shelf != 0 && parentOf(display, window) == shelf) {
        XUnmapWindow(display, window);
        XReparentWindow(display, window, root, 0, 0);
    }
    if (shelf != 0)
        XDestroyWindow(display, shelf);
    XCloseDisplay(display);
}

void TrayHostWatch::stopListening() {
    if (listening)
        juce::LinuxEventLoop::unregisterFdCallback(ConnectionNumber(display));
    listening = false;
}

void TrayHostWatch::componentBeingDeleted(juce::Component& component) {
    watches().erase(&component);  // destroys this; nothing may follow
}

bool TrayHostWatch::dockNow(int iconSize) {
    size = iconSize;
    const ::Window window = iconWindow();
    if (window == 0 || serverGone)
        return false;
    watch(window);
    setIconSizeHints(display, window, size);
    const ::Window manager = trayManager();
    bool docked = false;
    if (manager == None) {
        keepOffDesktop(window);
        XSync(display, False);
    } else {
        requestDock(manager, window);
        XSync(display, False);
        const auto end = juce::Time::getMillisecondCounter() + kDockWaitMs;
        while (!(docked = heldByTray(window)) && juce::Time::getMillisecondCounter() <= end)
            juce::Thread::sleep(2);
    }
    handleEvents();
    return docked;
}

void TrayHostWatch::handleEvents() {
    bool newHost = false, refit = false;
    // Only what has arrived: a stream of events must not hold the message thread.
    for (int count = serverGone ? 0 : XPending(display); count > 0 && !serverGone; --count) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == managerMessage &&
            static_cast<Atom>(event.xclient.data.l[1]) == selection)
            newHost = true;
        else if (event.type == DestroyNotify && event.xdestroywindow.window == askedManager)
            askedManager = 0;
        else if (event.xany.window == watchedWindow &&
                 (event.type == ConfigureNotify ||
                  (event.type == PropertyNotify && event.xproperty.atom == XA_WM_NORMAL_HINTS)))
            refit = true;
    }
    if (serverGone) {
        stopListening();
        return;
    }
    if (newHost)
        dockInNewHost();
    if (newHost || refit)
        fitToTray();
    // Round trips read events off the connection that its descriptor then no longer shows.
    if (XEventsQueued(display, QueuedAlready) > 0)
        triggerAsyncUpdate();
}

void TrayHostWatch::fitToTray() {
    const ::Window window = iconWindow();
    if (window == 0 || !heldByTray(window))
        return;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0)
        return;
    // Square at the height the tray gives it; the tray then gives it that width.
    const int side = attributes.height > 1 ? attributes.height : size;
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(display, window, &hints, &supplied) != 0 && (hints.flags & PMinSize) != 0 &&
        hints.min_width == side && hints.min_height == side)
        return;
    setIconSizeHints(display, window, side);
    XFlush(display);
}

void TrayHostWatch::dockInNewHost() {
    const ::Window window = iconWindow();
    const ::Window manager = trayManager();
    if (window == 0 || manager == None || manager == askedManager || heldByTray(window))
        return;
    watch(window);
    // Asked as at the start: unmapped, with its size, so that the host maps it at that size.
    setIconSizeHints(display, window, size);
    if (shelf != 0 && parentOf(display, window) == shelf)
        XUnmapWindow(display, window);
    requestDock(manager, window);
    XFlush(display);
}

void TrayHostWatch::watch(::Window window) {
    if (window == watchedWindow)
        return;
    XSelectInput(display, window, StructureNotifyMask | PropertyChangeMask);
    watchedWindow = window;
}

::Window TrayHostWatch::iconWindow() const {
    if (icon.getPeer() == nullptr)
        return 0;
    return static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(icon.getWindowHandle()));
}

::Window TrayHostWatch::trayManager() const {
    return XGetSelectionOwner(display, selection);
}

bool TrayHostWatch::heldByTray(::Window window) const {
    const ::Window parent = parentOf(display, window);
    return parent != 0 && parent != root && parent != shelf;
}

void TrayHostWatch::requestDock(::Window manager, ::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = manager;
    event.xclient.message_type = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = kRequestDock;
    event.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display, manager, False, NoEventMask, &event);
    // Its end is heard only if it still owned the tray once this connection listened to it.
    XSelectInput(display, manager, StructureNotifyMask);
    askedManager = trayManager() == manager ? manager : 0;
}

void TrayHostWatch::keepOffDesktop(::Window window) {
    if (shelf == 0) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        shelf = XCreateWindow(display, root, -1, -1, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                              CWOverrideRedirect, &attributes);
    }
    if (parentOf(display, window) == root)
        XReparentWindow(display, window, shelf, 0, 0);
}

}  // namespace kova::juce8::detail
#endif
