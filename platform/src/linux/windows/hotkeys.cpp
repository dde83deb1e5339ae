// Hotkeys and the low-level keyboard hook on the X display: one connection of the layer's own,
// read by one thread that turns grabbed key presses into WM_HOTKEY messages and raw key
// events into hook calls on the installing threads. Every Xlib call on the connection is made
// under one mutex.
#include "kova/platform/windows/hotkeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <bitset>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sync/thread_queue.h"
#include "windows/x_requests.h"

namespace kova::platform {

namespace {

using KeyState = std::bitset<256>;

struct Grab {
    KeyCode keycode = 0;
    unsigned modifiers = 0;  // X modifier mask
    UINT hotkeyModifiers = 0;
    UINT virtualKey = 0;
    bool noRepeat = false;
    bool down = false;
};

struct Hook {
    HOOKPROC procedure = nullptr;
    std::shared_ptr<detail::ThreadQueue> queue;
};

struct XState {
    std::mutex mutex;
    Display* display = nullptr;
    bool opened = false;
    int xiOpcode = -1;
    bool rawSelected = false;
    std::map<std::pair<HWND, int>, Grab> grabs;
    std::map<std::uintptr_t, Hook> hooks;
    std::uintptr_t nextHook = 1;
    KeyState keys;  // as the raw events report them
    std::thread reader;
    std::atomic<bool> stop{false};
};

XState& hotkeyState() {
    static XState* s = new XState();  // outlives every thread that may still post
    return *s;
}

std::atomic<bool> gHooksFail{false};
thread_local const KeyState* tHookKeyState = nullptr;

const unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// The keysym of a virtual key of the table; 0 when it has none.
KeySym keysymOf(UINT vk) {
    if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
    if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
    if (vk >= static_cast<UINT>(VK_F1) && vk <= static_cast<UINT>(VK_F24)) return XK_F1 + (vk - static_cast<UINT>(VK_F1));
    switch (vk) {
        case VK_SPACE: return XK_space;
        case VK_RETURN: return XK_Return;
        case VK_TAB: return XK_Tab;
        case VK_ESCAPE: return XK_Escape;
        case VK_UP: return XK_Up;
        case VK_DOWN: return XK_Down;
        case VK_LEFT: return XK_Left;
        case VK_RIGHT: return XK_Right;
        case VK_INSERT: return XK_Insert;
        case VK_DELETE: return XK_Delete;
        case VK_HOME: return XK_Home;
        case VK_END: return XK_End;
        case VK_LSHIFT: return XK_Shift_L;
        case VK_RSHIFT: return XK_Shift_R;
        case VK_LCONTROL: return XK_Control_L;
        case VK_RCONTROL: return XK_Control_R;
        case VK_LMENU: return XK_Alt_L;
        case VK_RMENU: return XK_Alt_R;
        case VK_LWIN: return XK_Super_L;
        case VK_RWIN: return XK_Super_R;
        default: return 0;
    }
}

// The virtual key of a key code's first keysym; 0 for keys outside the table.
UINT virtualKeyOf(Display* display, KeyCode keycode) {
    const KeySym sym = XkbKeycodeToKeysym(display, keycode, 0, 0);
    if (sym >= XK_a && sym <= XK_z) return static_cast<UINT>('A' + (sym - XK_a));
    if (sym >= XK_A && sym <= XK_Z) return static_cast<UINT>('A' + (sym - XK_A));
    if (sym >= XK_0 && sym <= XK_9) return static_cast<UINT>('0' + (sym - XK_0));
    if (sym >= XK_F1 && sym <= XK_F24) return static_cast<UINT>(VK_F1) + static_cast<UINT>(sym - XK_F1);
    for (int vk : {VK_SPACE, VK_RETURN, VK_TAB, VK_ESCAPE, VK_UP, VK_DOWN, VK_LEFT, VK_RIGHT, VK_INSERT, VK_DELETE,
                    VK_HOME, VK_END, VK_LSHIFT, VK_RSHIFT, VK_LCONTROL, VK_RCONTROL, VK_LMENU, VK_RMENU, VK_LWIN,
                    VK_RWIN}) {
        if (keysymOf(static_cast<UINT>(vk)) == sym) return static_cast<UINT>(vk);
    }
    return 0;
}

// The key code of a keysym; a key the display lacks gets the first key code without keysyms.
KeyCode keycodeFor(Display* display, KeySym sym) {
    if (const KeyCode code = XKeysymToKeycode(display, sym)) return code;
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    if (!map) return 0;
    KeyCode spare = 0;
    for (int code = maxCode; code >= minCode && !spare; --code) {
        bool empty = true;
        for (int i = 0; i < perCode; ++i) empty = empty && map[(code - minCode) * perCode + i] == NoSymbol;
        if (empty) spare = static_cast<KeyCode>(code);
    }
    XFree(map);
    if (!spare) return 0;
    KeySym mapped = sym;
    XChangeKeyboardMapping(display, spare, 1, &mapped, 1);
    XSync(display, False);
    return spare;
}

unsigned xModifiers(UINT modifiers) {
    unsigned mask = 0;
    if (modifiers & MOD_ALT) mask |= Mod1Mask;
    if (modifiers & MOD_CONTROL) mask |= ControlMask;
    if (modifiers & MOD_SHIFT) mask |= ShiftMask;
    if (modifiers & MOD_WIN) mask |= Mod4Mask;
    return mask;
}

// Queued for the installing thread; runs there only if the hook is still installed.
void deliverHook(std::uintptr_t id, const Hook& hook, UINT message, const KBDLLHOOKSTRUCT& event, const KeyState& before) {
    hook.queue->post(detail::QueuedItem{MSG{}, [id, message, event, before] {
        HOOKPROC procedure = nullptr;
        {
            std::lock_guard lock(hotkeyState().mutex);
            auto it = hotkeyState().hooks.find(id);
            if (it != hotkeyState().hooks.end()) procedure = it->second.procedure;
        }
        if (!procedure) return;  // unhooked after the event was queued
        KBDLLHOOKSTRUCT copy = event;
        tHookKeyState = &before;
        procedure(HC_ACTION, message, reinterpret_cast<LPARAM>(&copy));
        tHookKeyState = nullptr;
    }});
}

bool altDown(Display* display, const KeyState& keys) {
    for (KeySym sym : {KeySym{XK_Alt_L}, KeySym{XK_Alt_R}}) {
        const KeyCode code = XKeysymToKeycode(display, sym);
        if (code && keys.test(code)) return true;
    }
    return false;
}

void handleEvent(XState& s, XEvent& event) {
    if (event.type == KeyRelease) {
        // A release may come with other modifiers than the press had.
        for (auto& [key, grab] : s.grabs) {
            if (grab.keycode == event.xkey.keycode) grab.down = false;
        }
        return;
    }
    if (event.type == KeyPress) {
        const unsigned modifiers = event.xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
        for (auto& [key, grab] : s.grabs) {
            if (grab.keycode != event.xkey.keycode || grab.modifiers != modifiers) continue;
            const bool repeat = grab.down;
            grab.down = true;
            if (repeat && grab.noRepeat) continue;
            PostMessageW(key.first, WM_HOTKEY, static_cast<WPARAM>(key.second),
                         static_cast<LPARAM>(grab.hotkeyModifiers | (grab.virtualKey << 16)));
        }
        return;
    }
    if (event.type != GenericEvent || event.xcookie.extension != s.xiOpcode) return;
    if (!XGetEventData(s.display, &event.xcookie)) return;
    const int type = event.xcookie.evtype;
    if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        const auto keycode = static_cast<KeyCode>(raw->detail);
        const bool press = type == XI_RawKeyPress;
        const KeyState before = s.keys;
        s.keys.set(keycode, press);
        KBDLLHOOKSTRUCT hookEvent{};
        hookEvent.vkCode = virtualKeyOf(s.display, keycode);
        hookEvent.scanCode = keycode;
        hookEvent.flags = press ? 0 : LLKHF_UP;
        hookEvent.time = static_cast<DWORD>(raw->time);
        const bool system = altDown(s.display, before);
        const UINT message = press ? (system ? WM_SYSKEYDOWN : WM_KEYDOWN) : (system ? WM_SYSKEYUP : WM_KEYUP);
        for (const auto& [id, hook] : s.hooks) deliverHook(id, hook, message, hookEvent, before);
    }
    XFreeEventData(s.display, &event.xcookie);
}

void readEvents() {
    XState& s = hotkeyState();
    const int fd = ConnectionNumber(s.display);
    while (!s.stop.load()) {
        pollfd pfd{fd, POLLIN, 0};
        ::poll(&pfd, 1, 100);
        std::lock_guard lock(s.mutex);
        while (XPending(s.display) > 0) {
            XEvent event;
            XNextEvent(s.display, &event);
            handleEvent(s, event);
        }
    }
}

// Opens the layer's connection on first use; false without a display. Called under the mutex.
bool ensureDisplay(XState& s) {
    if (s.opened) return s.display != nullptr;
    s.opened = true;
    s.display = XOpenDisplay(nullptr);
    if (!s.display) return false;
    Bool supported = False;
    XkbSetDetectableAutoRepeat(s.display, True, &supported);
    int event = 0, error = 0;
    if (XQueryExtension(s.display, "XInputExtension", &s.xiOpcode, &event, &error)) {
        int major = 2, minor = 2;
        if (XIQueryVersion(s.display, &major, &minor) != Success) s.xiOpcode = -1;
    } else {
        s.xiOpcode = -1;
    }
    s.reader = std::thread(readEvents);
    s.reader.detach();
    return true;
}

void selectRawKeys(XState& s, bool on) {
    if (s.rawSelected == on || s.xiOpcode < 0) return;
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    if (on) {
        XISetMask(bits.data(), XI_RawKeyPress);
        XISetMask(bits.data(), XI_RawKeyRelease);
    }
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    XISelectEvents(s.display, DefaultRootWindow(s.display), &mask, 1);
    XSync(s.display, False);  // keys pressed after the hook's installation are heard
    s.rawSelected = on;
}

std::vector<KeyCode> keycodesOf(Display* display, int vk) {
    std::vector<int> vks;
    switch (vk) {
        case VK_SHIFT: vks = {VK_LSHIFT, VK_RSHIFT}; break;
        case VK_CONTROL: vks = {VK_LCONTROL, VK_RCONTROL}; break;
        case VK_MENU: vks = {VK_LMENU, VK_RMENU}; break;
        default: vks = {vk};
    }
    std::vector<KeyCode> codes;
    for (int v : vks) {
        if (const KeySym sym = keysymOf(static_cast<UINT>(v))) {
            if (const KeyCode code = XKeysymToKeycode(display, sym)) codes.push_back(code);
        }
    }
    return codes;
}

}  // namespace

BOOL RegisterHotKey(HWND window, int id, UINT modifiers, UINT virtualKey) {
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    XState& s = hotkeyState();
    std::lock_guard lock(s.mutex);
    if (!ensureDisplay(s)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    const KeySym sym = keysymOf(virtualKey);
    const KeyCode keycode = sym ? keycodeFor(s.display, sym) : 0;
    if (!keycode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const unsigned mask = xModifiers(modifiers);
    for (const auto& [key, grab] : s.grabs) {
        if (key == std::make_pair(window, id) || (grab.keycode == keycode && grab.modifiers == mask)) {
            SetLastError(ERROR_HOTKEY_ALREADY_REGISTERED);
            return FALSE;
        }
    }
    const Window root = DefaultRootWindow(s.display);
    const bool granted = detail::xChecked(s.display, [&] {
        for (unsigned locks : kLockVariants) XGrabKey(s.display, keycode, mask | locks, root, True, GrabModeAsync, GrabModeAsync);
    });
    if (!granted) {
        // Another client holds one of the variants: release whichever of ours were made.
        detail::xChecked(s.display, [&] {
            for (unsigned locks : kLockVariants) XUngrabKey(s.display, keycode, mask | locks, root);
        });
        SetLastError(ERROR_HOTKEY_ALREADY_REGISTERED);
        return FALSE;
    }
    s.grabs[{window, id}] = Grab{keycode, mask, modifiers & ~MOD_NOREPEAT, virtualKey, (modifiers & MOD_NOREPEAT) != 0, false};
    return TRUE;
}

BOOL UnregisterHotKey(HWND window, int id) {
    XState& s = hotkeyState();
    std::lock_guard lock(s.mutex);
    auto it = s.grabs.find({window, id});
    if (it == s.grabs.end() || !s.display) {
        SetLastError(ERROR_HOTKEY_NOT_REGISTERED);
        return FALSE;
    }
    const Window root = DefaultRootWindow(s.display);
    detail::xChecked(s.display, [&] {
        for (unsigned locks : kLockVariants) XUngrabKey(s.display, it->second.keycode, it->second.modifiers | locks, root);
    });
    s.grabs.erase(it);
    return TRUE;
}

HHOOK SetWindowsHookExW(int idHook, HOOKPROC procedure, HINSTANCE, DWORD threadId) {
    if (idHook != WH_KEYBOARD_LL || !procedure || threadId != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (gHooksFail.load()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    XState& s = hotkeyState();
    std::lock_guard lock(s.mutex);
    if (!ensureDisplay(s) || s.xiOpcode < 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (s.hooks.empty()) {
        // Start from the keys held now; the raw events keep it current.
        char keymap[32] = {};
        XQueryKeymap(s.display, keymap);
        s.keys.reset();
        for (std::size_t code = 0; code < 256; ++code) {
            if (static_cast<unsigned char>(keymap[code / 8]) & (1u << (code % 8))) s.keys.set(code);
        }
        selectRawKeys(s, true);
    }
    const std::uintptr_t id = s.nextHook++;
    s.hooks[id] = Hook{procedure, detail::currentThreadQueue()};
    return reinterpret_cast<HHOOK>(id);
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
    XState& s = hotkeyState();
    std::lock_guard lock(s.mutex);
    if (s.hooks.erase(reinterpret_cast<std::uintptr_t>(hook)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (s.hooks.empty()) selectRawKeys(s, false);
    return TRUE;
}

LRESULT CallNextHookEx(HHOOK, int, WPARAM, LPARAM) { return 0; }

SHORT GetAsyncKeyState(int virtualKey) {
    XState& s = hotkeyState();
    std::lock_guard lock(s.mutex);
    if (!ensureDisplay(s)) return 0;
    KeyState keys;
    if (tHookKeyState) {
        keys = *tHookKeyState;
    } else {
        char keymap[32] = {};
        XQueryKeymap(s.display, keymap);
        for (std::size_t code = 0; code < 256; ++code) {
            if (static_cast<unsigned char>(keymap[code / 8]) & (1u << (code % 8))) keys.set(code);
        }
    }
    for (KeyCode code : keycodesOf(s.display, virtualKey)) {
        if (keys.test(code)) return static_cast<SHORT>(0x8000);
    }
    return 0;
}

void setKeyboardHooksFail(bool fail) { gHooksFail = fail; }

}  // namespace kova::platform
