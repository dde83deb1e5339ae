// System-wide hotkeys, the low-level keyboard hook and the asynchronous key state.
//
// Stand-in world: the X display named by DISPLAY. A hotkey is a passive key grab on the root
// window, one per lock state (none, Caps Lock, Num Lock, both), so it fires whatever the locks
// are; a combination another client holds fails with ERROR_HOTKEY_ALREADY_REGISTERED. The
// hook hears every key press and release of the display (XInput2 raw events) and never
// swallows one. Virtual keys: A-Z, 0-9, SPACE, RETURN, TAB, ESCAPE, the arrows, INSERT,
// DELETE, HOME, END, F1-F24 (keys the display lacks, such as F13-F24 on Xvfb, get spare key
// codes) and the modifiers.
#pragma once

#include <cstdint>

#include "kova/platform/base.h"
#include "kova/platform/windows/windowing.h"

namespace kova::platform {

using HHOOK = void*;
using SHORT = std::int16_t;
using ULONG_PTR = std::uintptr_t;
using HOOKPROC = LRESULT (*)(int code, WPARAM wParam, LPARAM lParam);

constexpr UINT MOD_ALT = 0x0001;
constexpr UINT MOD_CONTROL = 0x0002;
constexpr UINT MOD_SHIFT = 0x0004;
constexpr UINT MOD_WIN = 0x0008;
constexpr UINT MOD_NOREPEAT = 0x4000;

constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_SYSKEYDOWN = 0x0104;
constexpr UINT WM_SYSKEYUP = 0x0105;
constexpr UINT WM_HOTKEY = 0x0312;

constexpr int WH_KEYBOARD_LL = 13;
constexpr int HC_ACTION = 0;

constexpr DWORD ERROR_HOTKEY_ALREADY_REGISTERED = 1409;
constexpr DWORD ERROR_HOTKEY_NOT_REGISTERED = 1419;

constexpr int VK_TAB = 0x09;
constexpr int VK_RETURN = 0x0D;
constexpr int VK_SHIFT = 0x10;
constexpr int VK_CONTROL = 0x11;
constexpr int VK_MENU = 0x12;
constexpr int VK_ESCAPE = 0x1B;
constexpr int VK_SPACE = 0x20;
constexpr int VK_END = 0x23;
constexpr int VK_HOME = 0x24;
constexpr int VK_LEFT = 0x25;
constexpr int VK_UP = 0x26;
constexpr int VK_RIGHT = 0x27;
constexpr int VK_DOWN = 0x28;
constexpr int VK_INSERT = 0x2D;
constexpr int VK_DELETE = 0x2E;
constexpr int VK_LWIN = 0x5B;
constexpr int VK_RWIN = 0x5C;
constexpr int VK_F1 = 0x70;
constexpr int VK_F24 = 0x87;
constexpr int VK_LSHIFT = 0xA0;
constexpr int VK_RSHIFT = 0xA1;
constexpr int VK_LCONTROL = 0xA2;
constexpr int VK_RCONTROL = 0xA3;
constexpr int VK_LMENU = 0xA4;
constexpr int VK_RMENU = 0xA5;

struct KBDLLHOOKSTRUCT {
    DWORD vkCode;
    DWORD scanCode;
    DWORD flags;  // LLKHF_UP (0x80) for a release
    DWORD time;
    ULONG_PTR dwExtraInfo;
};
constexpr DWORD LLKHF_UP = 0x80;

// A key press posts WM_HOTKEY (wParam = id, lParam = modifiers | vk << 16) to `window`, which
// must be a window of the calling thread. MOD_NOREPEAT drops the presses of a held key.
BOOL RegisterHotKey(HWND window, int id, UINT modifiers, UINT virtualKey);
BOOL UnregisterHotKey(HWND window, int id);

// Only WH_KEYBOARD_LL with thread 0. The procedure runs on the installing thread while it
// reads its message queue, with HC_ACTION, WM_(SYS)KEYDOWN or WM_(SYS)KEYUP and a
// KBDLLHOOKSTRUCT*. Inside it GetAsyncKeyState answers the state just before that event.
HHOOK SetWindowsHookExW(int idHook, HOOKPROC procedure, HINSTANCE module, DWORD threadId);
BOOL UnhookWindowsHookEx(HHOOK hook);
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);
// The high bit is set while the key is down.
SHORT GetAsyncKeyState(int virtualKey);

// Test knob: every hook installation fails with ERROR_ACCESS_DENIED while set.
void setKeyboardHooksFail(bool fail);

}  // namespace kova::platform
