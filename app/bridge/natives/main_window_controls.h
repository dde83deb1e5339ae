// What the page's window natives ask of the application's main window beyond what any
// document window does; a plain test window has none of it, and the natives then do nothing.
#pragma once

class MainWindowControls {
public:
    virtual ~MainWindowControls() = default;

    virtual void hideToTray() = 0;
    virtual void toggleVisibility() = 0;
    // Whether the window's close button hides it to the tray (else it quits).
    virtual void setCloseToTray(bool close) = 0;
};
