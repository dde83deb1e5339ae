// Top-level and message-only windows, their thread's message queue and loop, and the end of
// the logon session as windows see it (WM_QUERYENDSESSION, WM_ENDSESSION and shutdown block
// reasons).
//
// Stand-in world: windows are never shown. Each top-level window listens for the
// session-end messages of its session; endStandInSession plays Windows' part and
// delivers them to every window of a session. Message-only windows (parent HWND_MESSAGE)
// hear no session end, as on Windows; posted messages wait in the owning thread's queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kova/platform/base.h"

namespace kova::platform {

using HWND = void*;
using HINSTANCE = void*;
using HMENU = void*;
using ATOM = WORD;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

// The parent that makes a window message-only.
inline const HWND HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-3));
constexpr int GWLP_USERDATA = -21;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr UINT PM_NOREMOVE = 0;
constexpr UINT PM_REMOVE = 1;

struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    void* hIcon;
    void* hCursor;
    void* hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
};

constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ENDSESSION = 0x0016;
constexpr LPARAM ENDSESSION_LOGOFF = static_cast<LPARAM>(0x80000000u);
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

// A class name and a window procedure are required (else 0, 87). Classes belong to the
// process; registering a name twice → 0, ERROR_CLASS_ALREADY_EXISTS.
ATOM RegisterClassW(const WNDCLASSW* windowClass);
// Top-level windows, or message-only ones with the parent HWND_MESSAGE (any other parent →
// NULL, 87). An unknown class → NULL, 1407. The window belongs to the calling thread,
// whose GetMessageW and PeekMessageW receive its messages.
// With WS_CHILD the parent is a window on the display: the child is a real window there
// (its handle the display's id, WS_VISIBLE maps it), for plug-ins that draw into it; it
// receives no messages. A parent that is not on the display → NULL, 1400.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
BOOL DestroyWindow(HWND window);
// Filters are not supported (must be null and 0). Returns 0 for WM_QUIT.
BOOL GetMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax);
// Without waiting; filters are not supported. Hook calls queued for the thread run inside it.
BOOL PeekMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage);
// Queues the message for the thread that owns the window, from any thread.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// GWLP_USERDATA of the layer's windows, and GWL_STYLE / GWL_EXSTYLE of X windows (recorded,
// window_frame.h); an unknown window → 0, 1400.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);
BOOL TranslateMessage(const MSG* message);
LRESULT DispatchMessageW(const MSG* message);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

// Recorded in "$ROOT/log/shutdown-block.log" as "<pid> create <reason>" and "<pid> destroy".
BOOL ShutdownBlockReasonCreate(HWND window, LPCWSTR reason);
BOOL ShutdownBlockReasonDestroy(HWND window);

// Stand-in world: what one window answered when the session ended.
struct SessionEndReply {
    DWORD processId = 0;
    bool queryAnswered = false;
    LRESULT queryResult = 0;
    bool endAnswered = false;  // false: the process ended (or the time ran out) before answering
    ULONGLONG endMs = 0;       // how long WM_ENDSESSION took to be answered or to end
};

// Plays Windows at the end of session `sessionId`: sends every top-level window of the
// session WM_QUERYENDSESSION (ENDSESSION_LOGOFF), then WM_ENDSESSION with wParam TRUE,
// waiting at most `timeoutMs` for each answer.
std::vector<SessionEndReply> endStandInSession(DWORD sessionId, DWORD timeoutMs);

// Stand-in world: a descriptor that is readable while the calling thread's queue holds
// posted messages or hook calls, for an event loop that does not call GetMessageW (JUCE's).
// The loop reads it empty, then peeks until the queue is empty.
int threadMessageQueueFd();

// Test knob: every message-only window creation fails (ERROR_NOT_ENOUGH_MEMORY) while set.
void setMessageWindowsFail(bool fail);

}  // namespace kova::platform
