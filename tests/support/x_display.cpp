/*
 * Runs a private Xvfb server for tests, points DISPLAY at it, and offers input through xdotool and
 * a rough check of what a window has drawn. The constructor forks the server and blocks until it
 * reports its display number over a pipe; the destructor stops it and restores DISPLAY. Child
 * processes started here inherit the current environment, which is how xdotool finds the server.
 * Waits on the children are bounded so that a hung one cannot block the test run.
 */
#include "tests/support/x_display.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <set>

// Last: Xlib's macros (None, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace kova::test {

namespace {

// Returns the child's pid, or -1 if it could not be started; the caller has to reap it. The
// pointer array borrows the strings of argv, which must not be empty because args[0] names the
// program.
int spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

// Without a window manager some of the atoms JUCE sets do not exist; JUCE ignores X errors
// only in an application of its own, and Xlib's default handler would end the test program.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

XDisplay::XDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    // Taken before the fork so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // The server ends with the thread that started it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal will come; the changed
        // parent pid reveals this and the child quits.
        if (::getppid() != parent) ::_exit(1);
        // dup2 onto the same descriptor does nothing and would leave close-on-exec set, so that
        // case clears the flag by hand. Otherwise the duplicate starts without the flag and
        // survives the exec.
        if (fds[1] == 3) ::fcntl(3, F_SETFD, 0);
        else ::dup2(fds[1], 3);  // the server writes its display number here
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0) ::dup2(devNull, 2);
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The number may arrive in pieces, so reading goes on until the newline. With the parent's
    // write end closed above, a server that exits early gives end of file and ends the loop at
    // once instead of after 30 seconds.
    while (pid_ > 0 && number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fds[0], POLLIN, 0};
        if (::poll(&pfd, 1, 200) <= 0) continue;
        char buffer[32];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        ADD_FAILURE() << "Xvfb did not report its display";
        return;
    }
    // A report of "7" and a newline becomes ":7".
    name_ = ":" + number.substr(0, number.find('\n'));
    if (const char* before = std::getenv("DISPLAY")) {
        hadPrevious_ = true;
        previous_ = before;
    }
    ::setenv("DISPLAY", name_.c_str(), 1);
    // Xlib keeps one error handler per process, so this covers connections opened by other code
    // too.
    XSetErrorHandler(ignoreXError);
}

XDisplay& XDisplay::shared() {
    // Deliberately not destroyed at exit: the server goes away through its parent-death signal.
    // That signal follows the creating thread, so the first caller's thread must outlive the use
    // of the display.
    static XDisplay* display = new XDisplay();
    return *display;
}

XDisplay::~XDisplay() {
    if (pid_ > 0) {
        // Xvfb ends on SIGTERM; one that does not is killed after a few seconds.
        ::kill(pid_, SIGTERM);
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs and its pid once reaped, so the
        // loop both waits and collects it: about 500 polls of 10 ms.
        for (int waited = 0; ::waitpid(pid_, &status, WNOHANG) != pid_; waited += 10) {
            if (waited >= 5000) {
                std::fprintf(stderr, "Xvfb did not end within 5 s of SIGTERM; killed\n");
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            ::usleep(10000);
        }
    }
    if (hadPrevious_) ::setenv("DISPLAY", previous_.c_str(), 1);
    else ::unsetenv("DISPLAY");
}

bool XDisplay::xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const int pid = spawn(argv, nullptr);
    if (pid < 0) return false;
    // xdotool waits on the X server: a few seconds at most.
    int status = 0;
    for (int waited = 0; ::waitpid(pid, &status, WNOHANG) != pid; waited += 10) {
        if (waited >= 5000) {
            std::fprintf(stderr, "xdotool did not finish within 5 s; killed\n");
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        ::usleep(10000);
    }
    // An exit by signal counts as failure, as does a nonzero exit code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Opens its own connection, and returns 0 when the window cannot be read, is not viewable, or is
// no taller than the skipped top strip.
int XDisplay::sampledColours(std::uintptr_t window, int skipTop) const {
    Display* display = XOpenDisplay(name_.c_str());
    if (display == nullptr) return 0;
    int colours = 0;
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, static_cast<Window>(window), &attributes) != 0 &&
        attributes.map_state == IsViewable && attributes.height > skipTop) {
        const int height = attributes.height - skipTop;
        XImage* image = XGetImage(display, static_cast<Window>(window), 0, skipTop, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (image != nullptr) {
            std::set<unsigned long> seen;
            // Samples a 16 by 16 grid, so the result is at most 256. For an 800 by 600 area the
            // last point is column 750, row 562; indices stay inside the image because the factor
            // never exceeds 15/16.
            for (int row = 0; row < 16; ++row)
                for (int column = 0; column < 16; ++column)
                    seen.insert(XGetPixel(image, column * attributes.width / 16, row * height / 16));
            colours = static_cast<int>(seen.size());
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return colours;
}

}  // namespace kova::test
