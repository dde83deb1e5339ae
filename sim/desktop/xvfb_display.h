// The world's desktop: a private Xvfb server for one test or tool, and PNG screenshots of
// it read back through XGetImage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova::sim {

class XvfbDisplay {
public:
    // Starts Xvfb on a free display number and points DISPLAY at it.
    explicit XvfbDisplay(int width = 1280, int height = 800);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool running() const { return pid_ > 0; }
    int pid() const { return pid_; }
    const std::string& name() const { return name_; }

private:
    int pid_ = 0;
    std::string name_;
};

struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row

    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// Declares `count` monitors of equal width side by side across DISPLAY's root (RandR 1.5;
// Xinerama queries report them, after the server's own monitor of the whole root, since
// Xvfb's own +xinerama puts every screen at the origin).
bool addSideBySideMonitors(int count);

// The whole root window of DISPLAY; empty when there is no display.
Screenshot grabScreen();
bool writePng(const Screenshot& shot, const std::string& path);

}  // namespace kova::sim
