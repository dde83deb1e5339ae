// Top-level windows, their message loop, and the end of the logon session as windows
// see it (WM_QUERYENDSESSION, WM_ENDSESSION and shutdown block reasons).
//
// Stand-in world: windows are never shown. Each top-level window listens for the
// session-end messages of its session; endStandInSession plays Windows' part and
// delivers them to every window of a session.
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
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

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

// A class name and a window procedure are required (else 0, 87). Classes belong to the
// process; registering a name twice → 0, ERROR_CLASS_ALREADY_EXISTS.
ATOM RegisterClassW(const WNDCLASSW* windowClass);
// Top-level windows only (a parent → NULL, 87). An unknown class → NULL, 1407. The
// window belongs to the calling thread, whose GetMessageW receives its messages.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
BOOL DestroyWindow(HWND window);
// Filters are not supported (must be null and 0). Returns 0 for WM_QUIT.
BOOL GetMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax);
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

}  // namespace kova::platform
