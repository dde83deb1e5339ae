// The application's only top-level window: a document window without JUCE's title bar (the
// page draws its own) that keeps a native frame, holds the web view, the tray icon and the
// look-and-feel, and stays cloaked until the page has painted (or 4 s have passed).
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "app/bridge/natives/main_window_controls.h"
#include "app/shell/window/tray_icon_owner.h"
#include "kova/platform/windows/window_frame.h"
#include "kova/platform/windows/windowing.h"

class KovaLookAndFeel;
class KovaTrayIcon;

// The native window a main window's frame updates were last applied to; its subclass
// procedure goes with it.
struct FrameHookRecord {
    ~FrameHookRecord();
    kova::platform::HWND hwnd = nullptr;
    bool installed = false;
    bool frameExtended = true;
    kova::platform::HMONITOR lastMonitor = nullptr;
};

// The window-subclass procedure of the main window's native window (reference data: its
// FrameHookRecord).
kova::platform::LRESULT frameHookProc(kova::platform::HWND hwnd, kova::platform::UINT message,
                                      kova::platform::WPARAM wParam, kova::platform::LPARAM lParam,
                                      kova::platform::UINT_PTR id, kova::platform::DWORD_PTR refData);
// The window's first direct child whose class starts with "Chrome_WidgetWin", or null.
kova::platform::HWND findBrowserChildWindow(kova::platform::HWND hwnd);

// The window's first size and its resize limits for a primary display's user area (none:
// the size of a large screen is assumed).
struct MainWindowGeometry {
    int width, height, minWidth, minHeight, maxWidth, maxHeight;
};
MainWindowGeometry mainWindowGeometry(const juce::Rectangle<int>* primaryUserArea);

class MainWindow : public juce::DocumentWindow, public TrayIconOwner, public MainWindowControls {
public:
    MainWindow(const juce::String& name, bool startMinimised);
    ~MainWindow() override;

    void resized() override;
    juce::BorderSize<int> getBorderThickness() override;
    void closeButtonPressed() override;

    void showFromTray() override;
    void hideToTray() override;
    bool wantsShowingFromTray() const override;
    void quitFromTray() override { requestQuit(); }
    bool askPage(const char* script, PageAnswer answer) override;
    void toggleVisibility() override;
    void onFirstPaint();
    bool isCoveredByOtherWindows() const;
    bool dispatchCloudQuitRequest();
    void prepareForQuit();

    bool closeToTray = true;
    void setCloseToTray(bool close) override { closeToTray = close; }

    // The running application's quit request; tests replace it.
    static void requestQuit();
    static void setQuitHandlerForTests(std::function<void()> handler);
    // The millisecond counter the reveal gate reads; tests step it.
    static void setClockForTests(std::function<std::uint32_t()> clock);
    static std::uint32_t nowMs();

    bool isRevealDone() const { return revealDone; }
    bool isFirstPaintReported() const { return firstPaintReported; }
    bool isRevealGateWaiting() const;
    kova::platform::HWND nativeWindow() const;
    bool isFrameHookInstalled() const { return frameHook != nullptr && frameHook->installed; }
    KovaTrayIcon* trayIconForTests() const { return trayIcon.get(); }
    void destroyTrayIconForTests();
    // Runs the gate's check as its timer does.
    void evaluateRevealGateForTests();

    class ColdStartRevealGate;
    class PeerHookWatcher;

private:
    void armRevealGate(bool aboutToBeShown);
    void attachPeerHooks();
    KovaLookAndFeel* lookAndFeelPtr() const { return lookAndFeel.get(); }

    std::unique_ptr<KovaLookAndFeel> lookAndFeel;
    std::unique_ptr<KovaTrayIcon> trayIcon;
    std::unique_ptr<FrameHookRecord> frameHook;
    std::unique_ptr<PeerHookWatcher> peerHookWatcher;
    std::unique_ptr<ColdStartRevealGate> revealGate;
    bool firstPaintReported = false;
    bool revealDone = false;

    friend class ColdStartRevealGate;
    JUCE_DECLARE_WEAK_REFERENCEABLE(MainWindow)
};
