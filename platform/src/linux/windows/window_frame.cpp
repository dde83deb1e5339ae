#include "kova/platform/windows/window_frame.h"

#include "sync/thread_queue.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <X11/Xutil.h>
#include "windows/x_requests.h"

namespace kova::platform {
namespace {
using detail::xChecked;
using detail::xid;

constexpr long kQuietMs = 100;
// A held button not heard of for this long is taken as released (its release was lost).
std::atomic<long> gButtonHoldLimitMs{10000};

struct Subclass {
    SUBCLASSPROC proc;
    UINT_PTR id;
    DWORD_PTR refData;
};

struct Watched {
    std::vector<Subclass> chain;  // oldest first
    std::shared_ptr<detail::ThreadQueue> queue;
    std::chrono::steady_clock::time_point lastConfigure{};
    bool burstOpen = false;
    WPARAM showState = SIZE_RESTORED;  // as last told with WM_SIZE
};

std::atomic<bool> gSubclassFails{false};

bool hasNetState(Display* display, Window window, Atom netWmState, Atom wanted) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, netWmState, 0, 64, False, XA_ATOM, &type, &format, &items, &after, &data);
    bool found = false;
    if (data != nullptr && format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < items; ++i)
            found = found || atoms[i] == wanted;
    }
    if (data != nullptr)
        XFree(data);
    return found;
}

// The window's show state as WM_SIZE names it: minimised while the window manager holds it
// iconic (WM_STATE) or hidden, maximised both ways, else restored.
WPARAM showStateOf(Display* display, Window window) {
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    const Atom netWmState = XInternAtom(display, "_NET_WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    long state = NormalState;
    XGetWindowProperty(display, window, wmState, 0, 2, False, wmState, &type, &format, &items, &after, &data);
    if (data != nullptr && format == 32 && items >= 1)
        state = reinterpret_cast<const long*>(data)[0];
    if (data != nullptr)
        XFree(data);
    if (state == IconicState || hasNetState(display, window, netWmState, XInternAtom(display, "_NET_WM_STATE_HIDDEN", False)))
        return SIZE_MINIMIZED;
    if (hasNetState(display, window, netWmState, XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False)) &&
        hasNetState(display, window, netWmState, XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False)))
        return SIZE_MAXIMIZED;
    return SIZE_RESTORED;
}

// The layer's connection for frames: one thread reads its events, every call takes the lock.
class FrameWorld {
public:
    static FrameWorld& instance() {
        static FrameWorld* world = new FrameWorld();  // lives until the process ends
        return *world;
    }

    std::mutex mutex;
    Display* display = nullptr;
    std::map<Window, Watched> watched;
    std::map<Window, WindowFrameRecord> records;

    Display* open() {
        if (display == nullptr && !triedOpen) {
            triedOpen = true;
            display = XOpenDisplay(nullptr);
            if (display != nullptr) {
                // A server that goes away (a test display ending before the process does)
                // stops the watching; it does not end the process.
                XSetIOErrorExitHandler(
                    display, [](Display*, void* self) { static_cast<FrameWorld*>(self)->serverGone.store(true); },
                    this);
                const Window root = DefaultRootWindow(display);
                XSelectInput(display, root, PropertyChangeMask);
                netActiveWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
                wmStateAtom = XInternAtom(display, "WM_STATE", False);
                netWmStateAtom = XInternAtom(display, "_NET_WM_STATE", False);
                wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
                readActiveWindow();
                int error = 0;
                if (XRRQueryExtension(display, &randrEvent, &error))
                    XRRSelectInput(display, root, RRScreenChangeNotifyMask);
                else
                    randrEvent = -1;
                dpi = readDpi();
                XFlush(display);
            }
        }
        return display;
    }

    void startWatching() {
        if (reader.joinable() || display == nullptr)
            return;
        // Only a read connection hears the pointer: its events would pile up unread otherwise.
        selectRawButtons(DefaultRootWindow(display));
        XSync(display, False);  // a button pressed once a procedure is attached is heard
        reader = std::thread([this] { run(); });
        watching.store(true);
    }

    // The active window as the running reader keeps it, read without the lock; false when
    // the reader does not run yet or the window manager does not say.
    bool activeWindowWatched(Window& active) const { return watching.load() && activeWindowKnown(active); }

    // Under the lock: reads the window's show state afresh and tells its procedures of a change.
    void checkShowState(Window window, Watched& entry) {
        WPARAM state = entry.showState;
        if (!xChecked(display, [&] { state = showStateOf(display, window); }) || state == entry.showState)
            return;
        entry.showState = state;
        post(window, entry, WM_SIZE, state, 0);
    }

    // Runs on the thread that owns the window's queue.
    void deliver(Window window, UINT message, WPARAM wParam, LPARAM lParam);

    // The connection's lock for every call off the reader thread. A round trip made under it
    // can take events off the socket into Xlib's queue, where the reader's wait does not see
    // them; leaving the lock then wakes the reader.
    class Held {
    public:
        explicit Held(FrameWorld& world) : world_(world), lock_(world.mutex) {}
        ~Held() { world_.wakeReaderIfQueued(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        FrameWorld& world_;
        std::lock_guard<std::mutex> lock_;
    };

    // The window manager's active window (_NET_ACTIVE_WINDOW), kept from the root's property
    // changes while the reader runs; false when the window manager does not say.
    bool activeWindowKnown(Window& active) const {
        active = activeWindow.load();
        return activeKnown.load();
    }

    // For a test knob that moves a deadline the reader may be sleeping towards.
    void wakeReader() {
        if (wakeFd >= 0)
            (void)eventfd_write(wakeFd, 1);
    }

private:
    FrameWorld() = default;

    // Raw button events reach a root listener while another client (the window manager during
    // a move) has the pointer grabbed only from XInput 2.1 on; without it the quiet rule alone
    // ends a move.
    void selectRawButtons(Window root) {
        int event = 0, error = 0;
        if (!XQueryExtension(display, "XInputExtension", &xiOpcode, &event, &error)) {
            xiOpcode = -1;
            return;
        }
        int major = 2, minor = 2;
        if (XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
            xiOpcode = -1;
            return;
        }
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawButtonRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(display, root, &mask, 1);
    }

    // Windows ends its modal move loop on the button's release, so a move that holds still
    // under a held button is not over; the release of the last held button ends it at once.
    void onRawButton(int type, int button) {
        lastRawButton = std::chrono::steady_clock::now();
        if (type == XI_RawButtonPress) {
            heldButtons.insert(button);
            return;
        }
        heldButtons.erase(button);
        if (!heldButtons.empty())
            return;
        for (auto& [window, entry] : watched) {
            if (entry.burstOpen) {
                entry.burstOpen = false;
                post(window, entry, WM_EXITSIZEMOVE, 0, 0);
            }
        }
    }

    bool buttonHeld(std::chrono::steady_clock::time_point now) {
        if (!heldButtons.empty() && now - lastRawButton >= std::chrono::milliseconds(gButtonHoldLimitMs.load()))
            heldButtons.clear();
        return !heldButtons.empty();
    }

    int readDpi() {
        char* resources = XResourceManagerString(display);
        // XResourceManagerString answers the value read at connection time; read it fresh.
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, 0, 1 << 16, False, XA_STRING,
                           &type, &format, &items, &after, &data);
        std::string text = data != nullptr ? reinterpret_cast<char*>(data) : (resources != nullptr ? resources : "");
        if (data != nullptr)
            XFree(data);
        const auto at = text.find("Xft.dpi:");
        if (at == std::string::npos)
            return 96;
        const int value = std::atoi(text.c_str() + at + 8);
        return value > 0 ? value : 96;
    }

    // Under the lock.
    void readActiveWindow() {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        xChecked(display, [&] {
            XGetWindowProperty(display, DefaultRootWindow(display), netActiveWindow, 0, 1, False, XA_WINDOW, &type,
                               &format, &items, &after, &data);
        });
        Window active = 0;
        const bool known = data != nullptr && format == 32 && items == 1;
        if (known)
            active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        if (data != nullptr)
            XFree(data);
        activeWindow.store(active);
        activeKnown.store(known);
    }

    void wakeReaderIfQueued() {
        if (display == nullptr || wakeFd < 0 || !reader.joinable() || serverGone.load())
            return;
        if (XEventsQueued(display, QueuedAfterReading) > 0)
            (void)eventfd_write(wakeFd, 1);
    }

    // How long the reader may sleep: until the first open burst goes quiet (or, while a button
    // is held, until the hold counts as released); with no burst open, until an event comes.
    int nextWaitMs() {
        const auto now = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point due = std::chrono::steady_clock::time_point::max();
        for (const auto& [window, entry] : watched)
            if (entry.burstOpen)
                due = std::min(due, entry.lastConfigure + std::chrono::milliseconds(kQuietMs));
        if (due == std::chrono::steady_clock::time_point::max())
            return -1;
        if (!heldButtons.empty())
            due = std::max(due, lastRawButton + std::chrono::milliseconds(gButtonHoldLimitMs.load()));
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }

    void post(Window window, Watched& entry, UINT message, WPARAM wParam, LPARAM lParam) {
        detail::QueuedItem item;
        item.call = [this, window, message, wParam, lParam] { deliver(window, message, wParam, lParam); };
        entry.queue->post(std::move(item));
    }

    void onEvent(XEvent& event) {
        if (event.type == GenericEvent) {
            XGenericEventCookie& cookie = event.xcookie;
            if (xiOpcode >= 0 && cookie.extension == xiOpcode && XGetEventData(display, &cookie)) {
                if (cookie.evtype == XI_RawButtonPress || cookie.evtype == XI_RawButtonRelease)
                    onRawButton(cookie.evtype, static_cast<const XIRawEvent*>(cookie.data)->detail);
                XFreeEventData(display, &cookie);
            }
            return;
        }
        if (event.type == PropertyNotify && event.xproperty.window == DefaultRootWindow(display)) {
            if (event.xproperty.atom == netActiveWindow) {
                readActiveWindow();
                return;
            }
            if (event.xproperty.atom != XA_RESOURCE_MANAGER)
                return;
            const int now = readDpi();
            if (now != dpi) {
                dpi = now;
                dpiChanged();
            }
            return;
        }
        if (randrEvent >= 0 && event.type == randrEvent + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&event);
            dpiChanged();
            return;
        }
        const auto it = watched.find(event.xany.window);
        if (it == watched.end())
            return;
        if (event.type == ConfigureNotify) {
            post(it->first, it->second, WM_WINDOWPOSCHANGED, 0, 0);
            it->second.burstOpen = true;
            it->second.lastConfigure = std::chrono::steady_clock::now();
        } else if ((event.type == PropertyNotify &&
                    (event.xproperty.atom == wmStateAtom || event.xproperty.atom == netWmStateAtom)) ||
                   (event.type == MapNotify && event.xmap.window == it->first) ||
                   (event.type == UnmapNotify && event.xunmap.window == it->first)) {
            // The window manager sets WM_STATE after the window's last configure of a restore
            // and after it is mapped again: only this event tells that it shows once more.
            checkShowState(it->first, it->second);
        } else if (event.type == DestroyNotify && event.xdestroywindow.window == it->first) {
            post(it->first, it->second, WM_NCDESTROY, 0, 0);
            it->second.burstOpen = false;
        }
    }

    void dpiChanged() {
        const auto wParam = static_cast<WPARAM>(dpi) | (static_cast<WPARAM>(dpi) << 16);
        for (auto& [window, entry] : watched)
            post(window, entry, WM_DPICHANGED, wParam, 0);
    }

    void endQuietBursts() {
        const auto now = std::chrono::steady_clock::now();
        if (buttonHeld(now))
            return;
        for (auto& [window, entry] : watched) {
            if (entry.burstOpen && now - entry.lastConfigure >= std::chrono::milliseconds(kQuietMs)) {
                entry.burstOpen = false;
                post(window, entry, WM_EXITSIZEMOVE, 0, 0);
            }
        }
    }

    // Sleeps until the server sends something, another thread left events in Xlib's queue, or
    // an open burst is due to end: an idle desktop costs this thread nothing.
    void run() {
        const int fd = ConnectionNumber(display);
        for (;;) {
            int waitMs = -1;
            {
                std::lock_guard lock(mutex);
                if (serverGone.load())
                    return;
                while (!serverGone.load() && XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                    onEvent(event);
                }
                endQuietBursts();
                waitMs = nextWaitMs();
            }
            pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            ::poll(p, wakeFd >= 0 ? 2 : 1, waitMs);
            if ((p[1].revents & POLLIN) != 0) {
                eventfd_t drained = 0;
                (void)eventfd_read(wakeFd, &drained);
            }
            if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                // A server gone: a read now would only raise Xlib's I/O error, whose default
                // handler ends the process (a test program's display may end before it does).
                serverGone.store(true);
                return;
            }
        }
    }

    bool triedOpen = false;
    std::atomic<bool> serverGone{false};
    int wakeFd = -1;
    std::atomic<bool> watching{false};
    Atom netActiveWindow = 0;
    Atom wmStateAtom = 0;
    Atom netWmStateAtom = 0;
    std::atomic<Window> activeWindow{0};
    std::atomic<bool> activeKnown{false};
    int randrEvent = -1;
    int xiOpcode = -1;
    std::set<int> heldButtons;
    std::chrono::steady_clock::time_point lastRawButton{};
    int dpi = 96;
    std::thread reader;
};

struct DispatchContext {
    Window window;
    UINT message;
    std::vector<Subclass> chain;
    std::size_t next;
};
thread_local DispatchContext* tCurrent = nullptr;

void FrameWorld::deliver(Window window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::vector<Subclass> chain;
    {
        Held held(*this);
        const auto it = watched.find(window);
        if (it == watched.end())
            return;
        // The newest procedure is called first.
        chain.assign(it->second.chain.rbegin(), it->second.chain.rend());
        // Windows drops a window's subclasses after its last message.
        if (message == WM_NCDESTROY) {
            watched.erase(it);
            XSelectInput(display, window, NoEventMask);
            XFlush(display);
        }
    }
    if (chain.empty())
        return;
    DispatchContext context{window, message, std::move(chain), 1};
    DispatchContext* outer = tCurrent;
    tCurrent = &context;
    const Subclass first = context.chain.front();
    first.proc(detail::xHandle(window), message, wParam, lParam, first.id, first.refData);
    tCurrent = outer;
}

bool hasWmState(Display* display, Window window) {
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, wmState, 0, 1, False, wmState, &type, &format, &items, &after, &data);
    if (data != nullptr)
        XFree(data);
    return type == wmState;
}

// The first of `window` and its ancestors that the window manager manages, or that is a child
// of the root; 0 when `window` does not exist.
Window topLevelOf(Display* display, Window window) {
    Window current = window, found = 0;
    xChecked(display, [&] {
        for (int depth = 0; depth < 64 && current != 0; ++depth) {
            if (hasWmState(display, current)) {
                found = current;
                return;
            }
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            const Status status = XQueryTree(display, current, &root, &parent, &children, &count);
            if (children != nullptr)
                XFree(children);
            if (status == 0)
                return;
            if (parent == 0 || parent == root) {
                found = current;
                return;
            }
            current = parent;
        }
    });
    return found;
}

bool exists(Display* display, Window window) {
    XWindowAttributes attributes;
    Status status = 0;
    return window != 0 && xChecked(display, [&] { status = XGetWindowAttributes(display, window, &attributes); }) &&
           status != 0;
}

}  // namespace

BOOL SetWindowSubclass(HWND window, SUBCLASSPROC proc, UINT_PTR id, DWORD_PTR refData) {
    if (proc == nullptr || gSubclassFails.load())
        return FALSE;
    FrameWorld& world = FrameWorld::instance();
    FrameWorld::Held held(world);
    Display* display = world.open();
    const Window w = xid(window);
    if (display == nullptr || !exists(display, w))
        return FALSE;
    const bool firstProcedure = world.watched.find(w) == world.watched.end();
    Watched& entry = world.watched[w];
    if (!entry.queue)
        entry.queue = detail::currentThreadQueue();
    if (firstProcedure)
        xChecked(display, [&] { entry.showState = showStateOf(display, w); });
    bool replaced = false;
    for (Subclass& s : entry.chain)
        if (s.proc == proc && s.id == id)
            s.refData = refData, replaced = true;
    if (!replaced)
        entry.chain.push_back(Subclass{proc, id, refData});
    world.records[w].subclasses = static_cast<int>(entry.chain.size());
    XSelectInput(display, w, StructureNotifyMask | PropertyChangeMask);
    XFlush(display);
    world.startWatching();
    return TRUE;
}

BOOL RemoveWindowSubclass(HWND window, SUBCLASSPROC proc, UINT_PTR id) {
    FrameWorld& world = FrameWorld::instance();
    FrameWorld::Held held(world);
    const auto it = world.watched.find(xid(window));
    if (it == world.watched.end())
        return FALSE;
    auto& chain = it->second.chain;
    for (auto s = chain.begin(); s != chain.end(); ++s) {
        if (s->proc == proc && s->id == id) {
            chain.erase(s);
            world.records[it->first].subclasses = static_cast<int>(chain.size());
            if (chain.empty()) {
                XSelectInput(world.display, it->first, NoEventMask);
                XFlush(world.display);
                world.watched.erase(it);
            }
            return TRUE;
        }
    }
    return FALSE;
}

LRESULT DefSubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DispatchContext* context = tCurrent;
    if (context == nullptr || context->window != xid(window) || context->next >= context->chain.size())
        return 0;
    const Subclass next = context->chain[context->next++];
    return next.proc(window, message, wParam, lParam, next.id, next.refData);
}

HWND GetWindow(HWND window, UINT command) {
    FrameWorld& world = FrameWorld::instance();
    FrameWorld::Held held(world);
    Display* display = world.open();
    if (display == nullptr)
        return nullptr;
    auto children = [&](Window of, Window* parent) {
        Window root = 0, up = 0;
        Window* list = nullptr;
        unsigned int count = 0;
        std::vector<Window> out;
        xChecked(display, [&] {
            if (XQueryTree(display, of, &root, &up, &list, &count) == 0)
                count = 0;
        });
        if (list != nullptr) {
            out.assign(list, list + count);
            XFree(list);
        }
        if (parent != nullptr)
            *parent = up;
        return out;  // bottom to top
    };
    if (command == GW_CHILD) {
        const auto list = children(xid(window), nullptr);
        return list.empty() ? nullptr : detail::xHandle(list.back());
    }
    if (command == GW_HWNDNEXT) {
        Window parent = 0;
        children(xid(window), &parent);
        if (parent == 0)
            return nullptr;
        const auto siblings = children(parent, nullptr);
        for (std::size_t i = siblings.size(); i-- > 1;)
            if (siblings[i] == xid(window))
                return detail::xHandle(siblings[i - 1]);
    }
    return nullptr;
}

int GetClassNameW(HWND window, LPWSTR name, int capacity) {
    if (name == nullptr || capacity <= 0)
        return 0;
    FrameWorld& world = FrameWorld::instance();
    FrameWorld::Held held(world);
    Display* display = world.open();
    name[0] = 0;
    if (display == nullptr)
        return 0;
    XClassHint hint{};
    Status status = 0;
    xChecked(display, [&] { status = XGetClassHint(display, xid(window), &hint); });
    std::string text = status != 0 && hint.res_class != nullptr ? hint.res_class : "";
    if (hint.res_name != nullptr)
        XFree(hint.res_name);
    if (hint.res_class != nullptr)
        XFree(hint.res_class);
    int length = 0;
    for (const char c : text) {
        if (length + 1 >= capacity)
            break;
        name[length++] = static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    name[length] = 0;
    return length;
}

HWND GetForegroundWindow() {
    FrameWorld& world = FrameWorld::instance();
    Window active = 0;
    if (world.activeWindowWatched(active))
        return active != 0 ? detail::xHandle(active) : nullptr;
    FrameWorld::Held held(world);
    Display* display = world.open();
    if (display == nullptr)
        return nullptr;
    world.startWatching();
    if (world.activeWindowKnown(active))
        return active != 0 ? detail::xHandle(active) : nullptr;
    Window focus = 0;
    int revert = 0;
    if (!xChecked(display, [&] { XGetInputFocus(display, &focus, &revert); }) || focus == None || focus == PointerRoot)
        return nullptr;
    const Window top = topLevelOf(display, focus);
    return top != 0 ? detail::xHandle(top) : nullptr;
}

HWND GetAncestor(HWND window, UINT flags) {
    if (flags != GA_ROOT || window == nullptr)
        return nullptr;
    FrameWorld& world = FrameWorld::instance();
    FrameWorld::Held held(world);
    Display* display = world.open();
    if (display == nullptr)
        return nullptr;
    // The window manager names a client window active: that one is top-level already.
    Window active = 0;
    if (world.activeWindowKnown(active) && active != 0 && active == xid(window))
        return window;
    const Window top = topLevelOf(display, xid(window));
    return top != 0 ? detail::xHandle(top) : nullptr;
}

WindowFrameRecord windowFrameRecordOf(HWND window) {
    FrameWorld& world = FrameWorld::instance();
    FrameWorld::Held held(world);
    const auto it = world.records.find(xid(window));
    return it == world.records.end() ? WindowFrameRecord{} : it->second;
}

void setWindowSubclassFails(bool fail) { gSubclassFails.store(fail); }

void setButtonHoldLimitMs(long ms) {
    gButtonHoldLimitMs.store(ms);
    FrameWorld::instance().wakeReader();
}

namespace detail {

void noteWindowPosFlags(HWND window, UINT flags) {
    FrameWorld& world = FrameWorld::instance();
    FrameWorld::Held held(world);
    // Only a process that already uses frames records: opening the display here would start
    // a connection that outlives its server.
    Display* display = world.display;
    if (display != nullptr && exists(display, xid(window)))
        world.records[xid(window)].setWindowPosFlags.push_back(flags);
}

LONG_PTR frameLong(HWND window, int index, const LONG_PTR* newValue) {
    FrameWorld& world = FrameWorld::instance();
    FrameWorld::Held held(world);
    Display* display = world.open();
    if (display == nullptr || !exists(display, xid(window))) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    WindowFrameRecord& record = world.records[xid(window)];
    LONG_PTR& slot = index == GWL_STYLE ? record.style : record.exStyle;
    const LONG_PTR previous = slot;
    if (newValue != nullptr)
        slot = *newValue;
    SetLastError(ERROR_SUCCESS);
    return previous;
}

}  // namespace detail
}  // namespace kova::platform
