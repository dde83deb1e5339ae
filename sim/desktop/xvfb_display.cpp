/*
 * Runs a private X server, divides its screen into monitors and turns its root window into a PNG.
 * The constructor hands Xvfb the write end of a pipe, waits on the other end for the display
 * number, then sets DISPLAY for the whole process. The screen functions open the default display,
 * so they reach that server without being given the object, each over its own connection. A
 * Screenshot carries the pixels from grabScreen to writePng, which needs no display.
 */
#include "sim/desktop/xvfb_display.h"
#include "sim/desktop/bounded_stop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>


namespace kova::sim {

XvfbDisplay::XvfbDisplay(int width, int height) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return;
    const std::string fdText = std::to_string(pipeFds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // The child inherits the pipe's write end under the same descriptor number, so its text form
    // can go on the command line. With -noreset the server does not reset when its last client
    // leaves, which would drop the atoms interned below.
    std::vector<std::string> args{"Xvfb", "-displayfd", fdText, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    // These pointers lead into the strings of args, which must stay alive and unchanged until the
    // spawn call returns.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, an Xvfb that exits early shows up as end of file in the
    // loop below instead of costing the full 30 seconds.
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return;
    }
    pid_ = child;
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    pollfd p{pipeFds[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end && number.find('\n') == std::string::npos) {
        // The 200 ms limit brings the loop back to its deadline check while the pipe stays quiet.
        if (poll(&p, 1, 200) > 0) {
            char c[16];
            const ssize_t n = read(pipeFds[0], c, sizeof c);
            if (n <= 0)
                break;
            number.append(c, static_cast<std::size_t>(n));
        }
    }
    close(pipeFds[0]);
    // Without the newline the number may be cut short, so the server is killed and reaped;
    // running() then gives false and DISPLAY keeps its former value.
    if (number.find('\n') == std::string::npos) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
        return;
    }
    // For example, "97" and a newline become ":97".
    name_ = ":" + number.substr(0, number.find('\n'));
    setenv("DISPLAY", name_.c_str(), 1);
    // A desktop's window manager defines these; toolkits look them up without creating them.
    if (Display* display = XOpenDisplay(name_.c_str())) {
        static const char* const names[] = {
            "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE", "WM_STATE",
            "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_FULLSCREEN",
            "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_MOTIF_WM_HINTS", "_NET_WM_ALLOWED_ACTIONS",
            "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_STATE_SKIP_TASKBAR",
            "_NET_WM_STATE_ABOVE", "_NET_WM_ICON", "_NET_WM_PID", "_NET_WM_NAME", "_NET_ACTIVE_WINDOW",
            "_NET_WM_ACTION_MOVE", "_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_CLOSE", "_NET_WM_ACTION_MINIMIZE",
            "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ",
            "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_SUPPORTED", "UTF8_STRING"};
        // Passing False creates an atom that does not exist yet, and atoms outlive the connection
        // that made them.
        for (const char* atom : names)
            XInternAtom(display, atom, False);
        XCloseDisplay(display);
    }
}

XvfbDisplay::~XvfbDisplay() {
    if (pid_ > 0) {
        stopWithin(pid_, SIGTERM, 5000, "Xvfb");
    }
}

bool addSideBySideMonitors(int count) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr || count <= 0)
        return false;
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    // Whole-number division: a 1280-wide root and 2 monitors give 640 each, at x 0 and 640. With 3
    // they are 426 wide at 0, 426 and 852, and the last 2 columns belong to none.
    const int width = attributes.width / count;
    for (int i = 0; i < count; ++i) {
        // Zero outputs: the monitor is a pure region of the root, tied to no output.
        XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 0);
        monitor->name = XInternAtom(display, ("KOVA-" + std::to_string(i + 1)).c_str(), False);
        monitor->x = i * width;
        monitor->y = 0;
        monitor->width = width;
        monitor->height = attributes.height;
        // Sizes in millimetres assume 4 pixels per millimetre, so 640 pixels become 160 mm.
        monitor->mwidth = width / 4;
        monitor->mheight = attributes.height / 4;
        XRRSetMonitor(display, root, monitor);
        XRRFreeMonitors(monitor);
    }
    // Waits until the server has handled the requests, so the monitors are in place when the
    // caller goes on.
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

Screenshot grabScreen() {
    Screenshot shot;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return shot;
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    // When no image comes back, the result keeps width 0, which callers read as failure.
    XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image != nullptr) {
        shot.width = attributes.width;
        shot.height = attributes.height;
        shot.pixels.resize(static_cast<std::size_t>(shot.width * shot.height));
        for (int y = 0; y < shot.height; ++y)
            for (int x = 0; x < shot.width; ++x)
                shot.pixels[static_cast<std::size_t>(y * shot.width + x)] =
                    static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffffu);
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return shot;
}

bool writePng(const Screenshot& shot, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // libpng reports an error by jumping back to this setjmp, so a failing call further down ends
    // in the cleanup here and gives false.
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(shot.width), static_cast<png_uint_32>(shot.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // One buffer of three bytes per pixel serves each row in turn; the pixel 0x112233 is stored as
    // 0x11, 0x22, 0x33.
    std::vector<png_byte> row(static_cast<std::size_t>(shot.width) * 3);
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            const std::uint32_t p = shot.at(x, y);
            row[static_cast<std::size_t>(x) * 3] = static_cast<png_byte>(p >> 16);
            row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<png_byte>(p >> 8);
            row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<png_byte>(p);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // fclose writes out what is still buffered, so a full disk may only show here and has to count
    // as failure.
    return std::fclose(file) == 0;
}

}  // namespace kova::sim
