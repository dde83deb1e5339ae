/*
 * Gives a test process its own X desktop and reads it from outside with plain Xlib calls. A
 * virtual X server, openbox and, on request, a tray host run as child processes, and one Xlib
 * connection shared by the functions here reads window properties, positions and stacking under
 * the pointer. ensureManagedDesktop has to come first, because that connection is opened on first
 * use and kept. Waits poll against a deadline on JUCE's millisecond counter; only pumpUntil and
 * pumpFor dispatch JUCE messages meanwhile.
 */
#include "managed_desktop.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "kova/platform/windows/window_commands.h"
#include "sim/desktop/xvfb_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace juce {
// Defined inside JUCE and declared by hand here; the parameter list has to match JUCE's or the
// program does not link.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace kova::test {

namespace {

// The first call fixes the result for the whole process, even a null one, so DISPLAY must already
// name the private server by then.
Display* testDisplay() {
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

bool windowManagerRunning(Display* display) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format, &items,
                       &after, &data);
    // A missing property, or one of another type than WINDOW, gives zero items and counts as no
    // window manager.
    const bool found = data != nullptr && items == 1;
    if (data != nullptr) XFree(data);
    return found;
}

std::string textProperty(Display* display, Window window, Atom property) {
    XTextProperty text{};
    std::string out;
    if (XGetTextProperty(display, window, &text, property) != 0 && text.value != nullptr) {
        out.assign(reinterpret_cast<const char*>(text.value), text.nitems);
        XFree(text.value);
    }
    return out;
}

long cardinal(Display* display, Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, AnyPropertyType, &type,
                       &format, &items, &after, &data);
    long value = 0;
    // Xlib hands out format 32 data as an array of long, also where long has 64 bits, so the value
    // is read as a long.
    if (data != nullptr && items == 1 && format == 32) value = *reinterpret_cast<long*>(data);
    if (data != nullptr) XFree(data);
    return value;
}

// Looks at three levels below the root, depth 0 to 2, since a window manager puts a client inside
// its own frame windows: root, frame, container, client is still found. A match is not searched
// further; a window with the right name but another pid is.
void collect(Display* display, Window window, const std::string& name, int pid, int depth, std::vector<unsigned long>& out) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // A window can vanish between being listed and being queried; it is then skipped.
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return;
    for (unsigned int i = 0; i < count; ++i) {
        const Window child = children[i];
        if (textProperty(display, child, XA_WM_NAME) == name &&
            (pid == 0 || cardinal(display, child, "_NET_WM_PID") == pid))
            out.push_back(child);
        else if (depth < 2)
            collect(display, child, name, pid, depth + 1, out);
    }
    if (children != nullptr) XFree(children);
}

}  // namespace

namespace {
std::unique_ptr<sim::XvfbDisplay> xvfb;
}  // namespace

// Must be the last use of the desktop: testDisplay keeps its connection to the ended server.
// release() gives the object up without running its destructor.
void endManagedDesktop() {
    // Asked to end, not waited for: the process ends before any of its connections can notice.
    if (xvfb && xvfb->running()) ::kill(xvfb->pid(), SIGTERM);
    (void)xvfb.release();
}

// The start is tried once. After a failure xvfb stays set and ready stays false, so later calls
// return false at once. A later call may still add JUCE to a desktop first started without it.
bool ensureManagedDesktop(bool withJuce) {
    static bool ready = false;
    static juce::ScopedJuceInitialiser_GUI* gui = nullptr;
    if (!xvfb) {
        xvfb = std::make_unique<sim::XvfbDisplay>(1280, 800);
        if (!xvfb->running()) return false;
        // Xlib's default handler ends the process on any error, such as a query on a window just
        // destroyed. With this one the call reports failure to its caller instead.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        const int openbox = startShell("exec openbox --sm-disable >/dev/null 2>&1");
        (void)openbox;
        const auto end = juce::Time::getMillisecondCounterHiRes() + 30000;
        while (testDisplay() != nullptr && !windowManagerRunning(testDisplay()) &&
               juce::Time::getMillisecondCounterHiRes() < end)
            ::usleep(20000);
        ready = testDisplay() != nullptr && windowManagerRunning(testDisplay());
        // The check window comes early in openbox's start; its own set-up finishes after it.
        if (ready) ::usleep(500000);
    }
    if (ready && withJuce && gui == nullptr) gui = new juce::ScopedJuceInitialiser_GUI();
    return ready;
}

namespace {
int trayHostPid = -1;

// Waits until the tray's ownership equals `owned`. With a timeout of 0 it amounts to a single
// check of the present state.
bool trayOwned(bool owned, int timeoutMs) {
    const Atom tray = XInternAtom(testDisplay(), "_NET_SYSTEM_TRAY_S0", False);
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while ((XGetSelectionOwner(testDisplay(), tray) != None) != owned && juce::Time::getMillisecondCounterHiRes() < end)
        ::usleep(20000);
    return (XGetSelectionOwner(testDisplay(), tray) != None) == owned;
}
}  // namespace

bool ensureTrayHost() {
    if (testDisplay() == nullptr) return false;
    // A test may have ended the last one: the one that owns the tray now is the one that counts.
    if (trayOwned(true, 0)) return true;
    // A host started earlier that no longer owns the tray is ended and reaped before its pid is
    // overwritten.
    if (trayHostPid > 0) {
        ::kill(trayHostPid, SIGTERM);
        waitForExit(trayHostPid, 5000);
    }
    // With exec, trayer replaces the shell and keeps its pid, so a signal to trayHostPid reaches
    // trayer itself.
    trayHostPid =
        startShell("exec trayer --edge bottom --align right --widthtype pixel --width 120 --height 24 >/dev/null 2>&1");
    return trayOwned(true, 30000);
}

bool endTrayHost() {
    // The pid check also keeps -1 away from kill, which would take it as every process this user
    // may signal.
    if (testDisplay() == nullptr || trayHostPid <= 0) return false;
    ::kill(trayHostPid, SIGTERM);
    const bool ended = waitForExit(trayHostPid, 10000);
    trayHostPid = -1;
    // The X server clears a selection when its owner's connection closes, which can come slightly
    // after the exit, hence the second wait.
    return ended && trayOwned(false, 10000);
}

bool pumpUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0 and dispatches nothing.
    while (!condition()) {
        if (juce::Time::getMillisecondCounterHiRes() > end) return false;
        // Sleeps only when the queue was empty, so a backlog is worked off without pauses.
        if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(5);
    }
    return true;
}

void pumpFor(int ms) {
    pumpUntil([] { return false; }, ms);
}

std::vector<unsigned long> windowsNamed(const std::string& name, int pid) {
    std::vector<unsigned long> out;
    if (Display* display = testDisplay()) collect(display, DefaultRootWindow(display), name, pid, 0, out);
    return out;
}

long pidOfWindow(unsigned long window) {
    Display* display = testDisplay();
    return display != nullptr ? cardinal(display, window, "_NET_WM_PID") : 0;
}

juce::Point<int> rootPositionOf(unsigned long window) {
    Display* display = testDisplay();
    int x = 0, y = 0;
    Window child = 0;
    // Translates the window's own (0, 0), because a framed window's attributes give its position
    // relative to the frame, not the root.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return {x, y};
}

bool shownByWindowManager(unsigned long window) {
    Display* display = testDisplay();
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
    const auto hwnd = reinterpret_cast<kova::platform::HWND>(static_cast<std::uintptr_t>(window));
    // IsViewable requires every ancestor to be mapped as well, so a client in an unmapped frame
    // does not count.
    return attributes.map_state == IsViewable && !kova::platform::IsIconic(hwnd);
}

bool pointerIsOver(unsigned long window) {
    Display* display = testDisplay();
    Window current = DefaultRootWindow(display);
    // Follows the pointer down from the root, one child per step, for example root, frame, client.
    // Reaching `window` is enough, even if a deeper child holds the pointer; child 0 means nothing
    // lies deeper.
    for (int depth = 0; depth < 32 && current != 0; ++depth) {
        if (current == window) return true;
        Window root = 0, child = 0;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display, current, &root, &child, &rootX, &rootY, &x, &y, &mask)) return false;
        current = child;
    }
    return false;
}

juce::Point<int> pointerPosition() {
    Display* display = testDisplay();
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask);
    return {rootX, rootY};
}

int startShell(const std::string& command) {
    // argv needs writable char pointers, so the command is copied.
    std::string text = command;
    char shell[] = "/bin/sh", dashC[] = "-c";
    char* argv[] = {shell, dashC, text.data(), nullptr};
    pid_t pid = -1;
    // Only a failure to start the shell gives -1; a command the shell cannot find shows up later
    // as exit status 127.
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

bool waitForExit(int pid, int timeoutMs) {
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (juce::Time::getMillisecondCounterHiRes() < end) {
        int status = 0;
        // True for any kind of end, whatever the status. This also reaps the child, so its pid
        // must not be waited for again.
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        ::usleep(10000);
    }
    // Not left behind to act on a later test's windows.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

OutsideCommand startCommand(const std::string& command) {
    return {startShell(command), command};
}

::testing::AssertionResult finishedWithin(const OutsideCommand& run, int timeoutMs) {
    if (run.pid < 0) return ::testing::AssertionFailure() << "could not start: " << run.command;
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    int status = 0;
    // Polls at least once, so a command that has already ended is judged by its status even with a
    // timeout of 0.
    while (::waitpid(run.pid, &status, WNOHANG) != run.pid) {
        if (juce::Time::getMillisecondCounterHiRes() >= end) {
            ::kill(run.pid, SIGKILL);
            ::waitpid(run.pid, nullptr, 0);
            return ::testing::AssertionFailure() << run.command << " did not finish within " << timeoutMs << " ms";
        }
        ::usleep(10000);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    // A command that exits with 3 reads "status 3"; one ended by SIGTERM reads "signal 15".
    return ::testing::AssertionFailure() << run.command << " ended with "
                                         << (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                                               : "signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace kova::test
