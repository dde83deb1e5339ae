/*
 * Positions editor windows either centred on their owner or at a remembered place. Both routes
 * measure the window's present native size, choose a monitor, and finish in moveInto, which keeps
 * the window inside that monitor's work area. Rectangles are in the platform's screen coordinates.
 * Without a native window the functions here change nothing.
 */
#include <algorithm>

#include "engine/hosting/editors/editor_window.h"

namespace kova::editor {

namespace {

using platform::RECT;

constexpr std::size_t kRememberedPositionLimit = 256;
constexpr platform::UINT kMoveFlags =
    platform::SWP_NOSIZE | platform::SWP_NOZORDER | platform::SWP_NOACTIVATE | platform::SWP_NOOWNERZORDER;

bool nonEmpty(const RECT& r) { return r.right > r.left && r.bottom > r.top; }

// Clamped into the work area, then moved; a failed move leaves the window where JUCE put it.
// JUCE keeps its own idea of the window's place and puts it back there, so it is told too.
void moveInto(KovaEditorWindow& window, platform::HWND native, const RECT& work, int x, int y, int width,
              int height) {
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires. In a work area from 0 to 1920, a window 800 wide asked for at 1900 lands at 1120;
    // one 2500 wide is pinned to 0, so its top-left corner stays reachable.
    x = std::clamp(x, static_cast<int>(work.left), std::max(static_cast<int>(work.left), static_cast<int>(work.right) - width));
    y = std::clamp(y, static_cast<int>(work.top), std::max(static_cast<int>(work.top), static_cast<int>(work.bottom) - height));
    if (platform::SetWindowPos(native, nullptr, x, y, 0, 0, kMoveFlags)) window.setTopLeftPosition(x, y);
}

}  // namespace

platform::HWND nativeWindowOf(const juce::Component& window) {
    juce::ComponentPeer* peer = window.getPeer();
    return peer != nullptr ? reinterpret_cast<platform::HWND>(peer->getNativeHandle()) : nullptr;
}

void placeEditorOnOwnerMonitor(KovaEditorWindow& window, platform::HWND owner) {
    platform::HWND native = nativeWindowOf(window);
    if (native == nullptr) return;
    RECT anchor{};
    platform::HMONITOR monitor = nullptr;
    // GetMonitorInfoW requires the structure's size to be filled in before the call.
    platform::MONITORINFO info{sizeof(platform::MONITORINFO), {}, {}, 0};
    if (owner != nullptr && platform::GetWindowRect(owner, &anchor) && nonEmpty(anchor)) {
        monitor = platform::MonitorFromRect(&anchor, platform::MONITOR_DEFAULTTONEAREST);
        if (monitor == nullptr || !platform::GetMonitorInfoW(monitor, &info)) return;
    } else {
        // Without a usable owner rectangle the editor is centred in the work area of its own
        // monitor, or of the primary one if it is on none.
        monitor = platform::MonitorFromWindow(native, platform::MONITOR_DEFAULTTOPRIMARY);
        if (monitor == nullptr || !platform::GetMonitorInfoW(monitor, &info)) return;
        anchor = info.rcWork;
    }
    RECT own{};
    if (!platform::GetWindowRect(native, &own)) return;
    const int width = std::max(1, static_cast<int>(own.right - own.left));
    const int height = std::max(1, static_cast<int>(own.bottom - own.top));
    // An owner from 100 to 1100 and an editor 600 wide give 300. An editor wider than its owner
    // gets a negative offset and sticks out on both sides, until the clamp moves it back.
    const int x = static_cast<int>(anchor.left) + (static_cast<int>(anchor.right - anchor.left) - width) / 2;
    const int y = static_cast<int>(anchor.top) + (static_cast<int>(anchor.bottom - anchor.top) - height) / 2;
    moveInto(window, native, info.rcWork, x, y, width, height);
}

bool restoreEditorPosition(KovaEditorWindow& window, const RECT& remembered) {
    platform::HWND native = nativeWindowOf(window);
    RECT own{};
    if (native == nullptr || !platform::GetWindowRect(native, &own)) return false;
    const int width = std::max(1, static_cast<int>(own.right - own.left));
    const int height = std::max(1, static_cast<int>(own.bottom - own.top));
    // Only the remembered corner is used; the size is the present one, since it may have changed
    // since the position was stored.
    const RECT wanted{remembered.left, remembered.top, remembered.left + width, remembered.top + height};
    // A place that no longer touches any monitor gives null here, and the false answer tells the
    // caller that nothing was moved.
    platform::HMONITOR monitor = platform::MonitorFromRect(&wanted, platform::MONITOR_DEFAULTTONULL);
    platform::MONITORINFO info{sizeof(platform::MONITORINFO), {}, {}, 0};
    if (monitor == nullptr || !platform::GetMonitorInfoW(monitor, &info)) return false;
    moveInto(window, native, info.rcWork, static_cast<int>(wanted.left), static_cast<int>(wanted.top), width, height);
    // True means a monitor was found for the place, not that the move itself succeeded.
    return true;
}

void rememberEditorPosition(EditorHostState& s, const KovaEditorWindow& window) {
    platform::HWND native = nativeWindowOf(window);
    RECT rect{};
    if (native == nullptr || !platform::GetWindowRect(native, &rect) || !nonEmpty(rect)) return;
    // At 256 entries a new key empties the whole map before it is added, while a known key just
    // overwrites its entry, so the map never grows past the limit.
    if (s.rememberedPositions.size() >= kRememberedPositionLimit && s.rememberedPositions.count(window.editorKey) == 0)
        s.rememberedPositions.clear();
    s.rememberedPositions[window.editorKey] = rect;
}

}  // namespace kova::editor
