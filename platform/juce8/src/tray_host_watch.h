// The tray icon's own X connection, which keeps the icon with the screen's tray host: a host
// announces itself once, with the MANAGER message on the root window, and JUCE asks to dock
// only when the icon is made, so a panel restarted (or started after KOVA) would never get it.
// Lives as long as the icon component and runs on the message thread, fed by JUCE's event loop.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX
#include <X11/Xlib.h>

namespace kova::juce8::detail {

class TrayHostWatch : private juce::ComponentListener, private juce::AsyncUpdater {
public:
    // The watch of `icon`, made on the first call; null when no X connection opens.
    static TrayHostWatch* of(juce::Component& icon);
    ~TrayHostWatch() override;

    // Docks the icon's window at `size` pixels in the tray host running now, waiting briefly
    // until it has. With none it is kept off the desktop until one starts. Whether docked.
    bool dockNow(int size);

private:
    TrayHostWatch(juce::Component& icon, Display* display);

    void componentBeingDeleted(juce::Component& component) override;
    void handleEvents();
    void stopListening();
    void handleAsyncUpdate() override { handleEvents(); }
    void dockInNewHost();
    // JUCE replaces the icon's size hints whenever it sets the window's bounds, with none
    // naming a minimum, and a tray that reads them again makes the icon one pixel wide.
    void fitToTray();
    void watch(::Window window);
    ::Window iconWindow() const;
    ::Window trayManager() const;
    bool heldByTray(::Window window) const;
    void requestDock(::Window manager, ::Window window);
    void keepOffDesktop(::Window window);

    juce::Component& icon;
    Display* display;
    Atom selection;
    Atom managerMessage;
    ::Window root;
    // An unmapped window of this connection: the icon waits in it while no host runs, since
    // JUCE maps the icon straight onto the desktop, where the window manager would frame it.
    ::Window shelf = 0;
    // The host last asked to dock the icon, until it ends: it is not asked twice. (A new host
    // can have the window id of the last one, its client's id being reused.)
    ::Window askedManager = 0;
    ::Window watchedWindow = 0;
    int size = 0;
    bool serverGone = false;
    bool listening = false;
};

}  // namespace kova::juce8::detail
#endif
