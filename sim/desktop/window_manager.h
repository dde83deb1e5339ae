// A window manager (openbox) on the current DISPLAY for as long as the object lives, for
// flows that maximise, move and decorate windows as a desktop does.
#pragma once

namespace kova::sim {

class WindowManager {
public:
    // Starts openbox and waits until it manages the screen.
    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    bool running() const { return pid_ > 0; }

private:
    int pid_ = 0;
};

}  // namespace kova::sim
