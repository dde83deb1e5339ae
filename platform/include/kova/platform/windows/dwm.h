// The desktop window manager's per-window attributes, on X11: a window handle is the X
// window id. Cloaking empties the window's XShape bounding and input regions and marks it
// with the property "_KOVA_CLOAKED", which the cloaked state reads back, also from another
// process. Frame bounds come from "_NET_FRAME_EXTENTS". Frame extension, border colour and
// corner preference are only recorded: there is no compositor frame to draw them.
#pragma once

#include <vector>

#include "kova/platform/base.h"
#include "kova/platform/com.h"
#include "kova/platform/windows/desktop_windows.h"
#include "kova/platform/windows/windowing.h"

namespace kova::platform {

constexpr DWORD DWMWA_EXTENDED_FRAME_BOUNDS = 9;
constexpr DWORD DWMWA_CLOAK = 13;
constexpr DWORD DWMWA_CLOAKED = 14;
constexpr DWORD DWMWA_WINDOW_CORNER_PREFERENCE = 33;
constexpr DWORD DWMWA_BORDER_COLOR = 34;
constexpr DWORD DWMWCP_ROUNDSMALL = 3;


struct MARGINS {
    int cxLeftWidth;
    int cxRightWidth;
    int cyTopHeight;
    int cyBottomHeight;
};

// Maximised in both directions by the window manager (_NET_WM_STATE).
BOOL IsZoomed(HWND window);
// Another application's visible top-level window lies above `window` and overlaps it. Not
// counted: windows owned by `window` (WM_TRANSIENT_FOR), utility windows, windows kept above,
// override-redirect windows, cloaked and iconified ones.
bool IsWindowCoveredByOthers(HWND window);
// DWMWA_CLOAK (a 4-byte BOOL), DWMWA_WINDOW_CORNER_PREFERENCE and DWMWA_BORDER_COLOR (4 bytes
// each; recorded, E_NOTIMPL unless setDwmDecorationsSupported). Anything else → E_INVALIDARG.
HRESULT DwmSetWindowAttribute(HWND window, DWORD attribute, const void* value, DWORD size);
// DWMWA_CLOAKED (a 4-byte DWORD, 1 when cloaked by any process) and
// DWMWA_EXTENDED_FRAME_BOUNDS (a RECT in root coordinates, frame included).
HRESULT DwmGetWindowAttribute(HWND window, DWORD attribute, void* value, DWORD size);
HRESULT DwmExtendFrameIntoClientArea(HWND window, const MARGINS* margins);

// Stand-in world: what was recorded for a window.
struct DwmRecord {
    bool hasMargins = false;
    MARGINS margins{};
    int marginCalls = 0;
    DWORD borderColour = 0;
    DWORD cornerPreference = 0;
    int cloakCalls = 0;
};
DwmRecord dwmRecordOf(HWND window);
// The windows given a corner preference or border colour, in the order of their first call.
std::vector<HWND> dwmDecoratedWindows();
// Test knobs: every cloak call fails (E_FAIL); the decoration attributes answer S_OK.
void setDwmCloakFails(bool fail);
void setDwmDecorationsSupported(bool supported);

}  // namespace kova::platform
