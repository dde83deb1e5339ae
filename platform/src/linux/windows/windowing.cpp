// Hidden top-level windows: each listens on an abstract socket named in the world's
// window folder of its session; the session's end arrives as a connection carrying one
// message, answered with the window procedure's result. Message-only windows have no
// socket; what is posted to any window waits in its thread's queue.
#include "kova/platform/windows/windowing.h"
#include "kova/platform/windows/desktop_windows.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "kova/platform/windows/desktop_windows.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/text.h"
#include "kova/platform/windows/window_frame.h"
#include "kova/platform/world.h"
#include "sync/thread_queue.h"

namespace kova::platform {

namespace {

// One request over a window's socket, sent as raw bytes in host layout, so both ends must agree on
// this struct. With pad filling bytes 4 to 7, wParam starts at 8, lParam at 16 and the whole is 24
// bytes. The answer travelling back is a bare 64-bit integer, not a WireMessage.
struct WireMessage {
    std::uint32_t message;
    std::uint32_t pad;
    std::uint64_t wParam;
    std::int64_t lParam;
};

// Entry of gWindows under the handle's number. DestroyWindow must release the listener and the
// file by hand, as the struct has no destructor that does it.
struct Window {
    WNDPROC proc = nullptr;
    int listener = -1;  // -1: message-only
    // Full path of the announcement in the session folder; empty for message-only windows and when
    // the folder could not be made, and then nothing is unlinked.
    std::string file;
    // The creating thread. GetMessageW accepts connections only for windows whose thread is the
    // caller.
    pthread_t thread{};
    // Shared with the creating thread, so a poster that has copied the pointer can still push
    // after the window or the thread is gone.
    std::shared_ptr<detail::ThreadQueue> queue;
    LONG_PTR userData = 0;
};

// Guards gClasses and gWindows. It is not recursive, so it must not be held while a window
// procedure runs, since that may post, create or destroy windows.
std::mutex gWindowsMutex;
std::map<std::u16string, WNDPROC> gClasses;
std::map<std::uintptr_t, Window> gWindows;
std::atomic<std::uintptr_t> gNextWindow{0x10000};
std::atomic<unsigned> gNextSocket{0};
std::atomic<bool> gMessageWindowsFail{false};

// Connection whose sender still waits for an answer, or -1. GetMessageW sets it and
// DispatchMessageW answers and closes it, so both must run on the same thread; at most one is
// pending per thread.
thread_local int tReplyFd = -1;
thread_local HWND tReplyWindow = nullptr;

std::string windowFolder(DWORD session) { return "windows/session-" + std::to_string(session); }

// Builds a Linux abstract address: sun_path[0] stays zero and the name follows. The length decides
// which bytes belong to the name, so it stops at the last character; a 20-character name gives 2 +
// 1 + 20 = 23. Listener and sender both use this function and so arrive at the same address.
sockaddr_un abstractAddress(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 2));
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// Abstract socket names do not live in the world's folder, so a hash of the root goes into each
// name to keep worlds apart. The arithmetic wraps at 64 bits.
std::uint64_t rootHash() {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (char c : simRoot()) {
        // Without the cast, a byte such as 0xC3 could be sign-extended and flip the upper bits of
        // the hash.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

void logBlock(const std::string& line) {
    if (!ensureWorldDir("log")) return;
    std::ofstream out(worldPath("log/shutdown-block.log"), std::ios::app);
    out << GetCurrentProcessId() << ' ' << line << '\n';
}

// Steady clock, so deadlines and measured times do not jump when the wall clock is set.
ULONGLONG nowMs() {
    return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

// Fills the whole buffer or returns false on timeout, error or a peer that closes early. The
// timeout covers all reads together: with 5000 ms, a first half arriving after 4900 ms leaves 100
// ms for the rest.
bool readAll(int fd, void* data, std::size_t size, int timeoutMs) {
    auto* p = static_cast<char*>(data);
    std::size_t got = 0;
    const ULONGLONG deadline = nowMs() + static_cast<ULONGLONG>(timeoutMs);
    while (got < size) {
        pollfd pfd{fd, POLLIN, 0};
        const ULONGLONG now = nowMs();
        if (now >= deadline || ::poll(&pfd, 1, static_cast<int>(deadline - now)) <= 0) return false;
        const ssize_t n = ::read(fd, p + got, size - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Takes the next queued item of the calling thread; hook calls run here and are not returned.
bool takeQueued(MSG* message) {
    const auto queue = detail::currentThreadQueue();
    detail::QueuedItem item;
    while (queue->pop(item)) {
        if (item.call) {
            // pop has already released the queue's mutex, so the call may itself post to this
            // queue.
            item.call();
            continue;
        }
        *message = item.message;
        return true;
    }
    return false;
}

}  // namespace

namespace detail {

// Non-blocking, so that clearSignal returns at once when nothing has been signalled.
ThreadQueue::ThreadQueue() : eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ThreadQueue::~ThreadQueue() {
    if (eventFd_ >= 0) ::close(eventFd_);
}

void ThreadQueue::post(QueuedItem item) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }
    // Signalled after the push, so a thread woken by the descriptor finds the item. The counter
    // adds up: three posts make it 3, and one read takes it back to 0.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(eventFd_, &one, sizeof one);
}

bool ThreadQueue::pop(QueuedItem& item) {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return false;
    item = std::move(items_.front());
    items_.pop_front();
    return true;
}

void ThreadQueue::clearSignal() {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(eventFd_, &count, sizeof count);
}

// Created on a thread's first use. Windows keep further references, so the queue can outlive its
// thread.
std::shared_ptr<ThreadQueue> currentThreadQueue() {
    thread_local std::shared_ptr<ThreadQueue> queue = std::make_shared<ThreadQueue>();
    return queue;
}

}  // namespace detail

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
    if (!windowClass || !windowClass->lpfnWndProc || !windowClass->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard lock(gWindowsMutex);
    // emplace leaves an existing entry alone, so a second registration fails and the first
    // procedure stays in force.
    if (!gClasses.emplace(windowClass->lpszClassName, windowClass->lpfnWndProc).second) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // Counted after the insertion: the first class gets 0xC001, the second 0xC002. Classes are not
    // removed, so the count does not fall back to a used value.
    return static_cast<ATOM>(0xC000 + gClasses.size());
}

HWND CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width, int height,
                     HWND parent, HMENU, HINSTANCE, void*) {
    // Children of a real window go to the display code and get no entry in gWindows; the class
    // only has to exist. A child without a class name falls through to the parameter check below.
    if ((style & WS_CHILD) != 0 && parent != nullptr && parent != HWND_MESSAGE && className != nullptr) {
        {
            std::lock_guard lock(gWindowsMutex);
            if (gClasses.find(className) == gClasses.end()) {
                SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
                return nullptr;
            }
        }
        return detail::createDisplayChildWindow(parent, x, y, width, height, (style & WS_VISIBLE) != 0);
    }
    const bool messageOnly = parent == HWND_MESSAGE;
    if ((parent && !messageOnly) || !className) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Window window;
    {
        std::lock_guard lock(gWindowsMutex);
        auto it = gClasses.find(className);
        if (it == gClasses.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        window.proc = it->second;
    }
    // Tested after the class lookup, so an unknown class still reports its own error even while
    // this failure is switched on.
    if (messageOnly && gMessageWindowsFail.load()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!messageOnly) {
        // Process id and counter keep names distinct within a world. The longest name is 9 + 20 +
        // 1 + 10 + 1 + 10 = 51 characters, well within the 106 that abstractAddress can copy.
        const std::string name = "kova-win-" + std::to_string(rootHash()) + "-" + std::to_string(GetCurrentProcessId()) +
                                 "-" + std::to_string(gNextSocket++);
        window.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        socklen_t length = 0;
        sockaddr_un address = abstractAddress(name, length);
        if (window.listener < 0 || ::bind(window.listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(window.listener, 4) != 0) {
            // errno is read before close, which could overwrite it.
            SetLastError(win32ErrorFromErrno(errno));
            if (window.listener >= 0) ::close(window.listener);
            return nullptr;
        }
        const std::string folder = windowFolder(currentSessionId());
        // Announced only once the socket listens, so whoever reads the file can already connect.
        // If the folder cannot be made the window is still created, but endStandInSession has no
        // file to find it by.
        if (ensureWorldDir(folder)) {
            window.file = worldPath(folder) + "/" + name;
            std::string title;
            utf16ToUtf8(windowName ? windowName : u"", title);
            std::ofstream(window.file) << name << '\n' << GetCurrentProcessId() << '\n' << title << '\n';
        }
    }
    window.thread = ::pthread_self();
    window.queue = detail::currentThreadQueue();
    // Handles are counter values, not pointers, and are not reused, so a stale handle finds no
    // entry instead of another window.
    const std::uintptr_t id = gNextWindow++;
    std::lock_guard lock(gWindowsMutex);
    gWindows.emplace(id, window);
    return reinterpret_cast<HWND>(id);
}

BOOL DestroyWindow(HWND handle) {
    if (detail::destroyDisplayChildWindow(handle)) return TRUE;
    std::lock_guard lock(gWindowsMutex);
    auto it = gWindows.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == gWindows.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Messages already queued for the window stay in the thread's queue; DispatchMessageW later
    // finds no procedure for them and returns 0.
    if (it->second.listener >= 0) ::close(it->second.listener);
    if (!it->second.file.empty()) ::unlink(it->second.file.c_str());
    gWindows.erase(it);
    return TRUE;
}

// Waits on the thread's queue and its windows' sockets together, queued items first. Returns FALSE
// for WM_QUIT and -1 for any filter, so a loop testing only for non-zero would keep running on an
// error.
BOOL GetMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax) {
    if (!message || window || filterMin || filterMax) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    const auto queue = detail::currentThreadQueue();
    for (;;) {
        // Cleared before looking, not after: an item posted in between leaves the descriptor
        // readable and poll returns at once. The other way round its signal could be wiped and the
        // item would wait for the 200 ms timeout.
        queue->clearSignal();
        if (takeQueued(message)) return message->message == WM_QUIT ? FALSE : TRUE;
        // Copied under the lock so that poll can sleep without holding it.
        std::vector<std::pair<std::uintptr_t, int>> listeners;
        {
            std::lock_guard lock(gWindowsMutex);
            for (const auto& [id, w] : gWindows) {
                if (w.listener >= 0 && ::pthread_equal(w.thread, ::pthread_self())) listeners.emplace_back(id, w.listener);
            }
        }
        std::vector<pollfd> fds;
        for (const auto& [id, fd] : listeners) fds.push_back(pollfd{fd, POLLIN, 0});
        // Kept last, so fds[i] matches listeners[i] in the loop below. When only this one is
        // ready, no socket is accepted and the next round takes the item from the queue.
        fds.push_back(pollfd{queue->fd(), POLLIN, 0});
        // Re-checked now and then: a window may be created or destroyed meanwhile.
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            const int connection = ::accept4(listeners[i].second, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            WireMessage wire{};
            // The thread waits here up to 5 seconds for the 24 bytes; an incomplete message is
            // dropped and the next listener is tried.
            if (!readAll(connection, &wire, sizeof wire, 5000)) {
                ::close(connection);
                continue;
            }
            // The previous message was fetched but not dispatched. Closing its connection ends the
            // sender's wait, and the sender counts it as unanswered.
            if (tReplyFd >= 0) ::close(tReplyFd);
            tReplyFd = connection;
            tReplyWindow = reinterpret_cast<HWND>(listeners[i].first);
            *message = MSG{tReplyWindow, wire.message, static_cast<WPARAM>(wire.wParam),
                           static_cast<LPARAM>(wire.lParam), 0};
            // One connection per call; others stay in their sockets' backlog and make the next
            // poll return at once.
            return TRUE;
        }
    }
}

BOOL PeekMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage) {
    if (!message || window || filterMin || filterMax || removeMessage != PM_REMOVE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Looks only at the queue, without waiting. Session-end messages arrive through the sockets
    // and are picked up by GetMessageW alone.
    return takeQueued(message) ? TRUE : FALSE;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<detail::ThreadQueue> queue;
    {
        std::lock_guard lock(gWindowsMutex);
        auto it = gWindows.find(reinterpret_cast<std::uintptr_t>(window));
        if (it != gWindows.end()) queue = it->second.queue;
    }
    if (!queue) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Posted outside gWindowsMutex; the copied pointer keeps the queue alive even if the window is
    // destroyed in the meantime.
    queue->post(detail::QueuedItem{MSG{window, message, wParam, lParam, 0}, {}});
    return TRUE;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    // The owner and the extended style belong to windows of the display; the frame keeps the
    // styles for what reads them back.
    if (index == GWLP_HWNDPARENT) return SetDesktopWindowLong(window, index, value);
    if (index == GWL_EXSTYLE) {
        const LONG_PTR previous = detail::frameLong(window, index, &value);
        (void)SetDesktopWindowLong(window, index, value);
        return previous;
    }
    if (index == GWL_STYLE) return detail::frameLong(window, index, &value);
    std::lock_guard lock(gWindowsMutex);
    auto it = gWindows.find(reinterpret_cast<std::uintptr_t>(window));
    if (it == gWindows.end() || index != GWLP_USERDATA) {
        SetLastError(it == gWindows.end() ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    const LONG_PTR previous = it->second.userData;
    it->second.userData = value;
    // A previous value of 0 looks like failure, so the last error is reset for callers that need
    // to tell the two apart.
    SetLastError(ERROR_SUCCESS);
    return previous;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    if (index == GWL_STYLE || index == GWL_EXSTYLE) return detail::frameLong(window, index, nullptr);
    std::lock_guard lock(gWindowsMutex);
    auto it = gWindows.find(reinterpret_cast<std::uintptr_t>(window));
    if (it == gWindows.end() || index != GWLP_USERDATA) {
        SetLastError(it == gWindows.end() ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    return it->second.userData;
}

// Becomes readable when something is posted to the calling thread. The queue owns the descriptor
// and closes it, so callers may poll it but must not close it.
int threadMessageQueueFd() { return detail::currentThreadQueue()->fd(); }

void setMessageWindowsFail(bool fail) { gMessageWindowsFail = fail; }

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* message) {
    if (!message) return 0;
    // Only the pointer is taken under the lock; the procedure runs without it and may call back
    // into these functions.
    WNDPROC proc = nullptr;
    {
        std::lock_guard lock(gWindowsMutex);
        auto it = gWindows.find(reinterpret_cast<std::uintptr_t>(message->hwnd));
        if (it != gWindows.end()) proc = it->second.proc;
    }
    const LRESULT result = proc ? proc(message->hwnd, message->message, message->wParam, message->lParam) : 0;
    // The handle is compared so that dispatching a message for another window does not use up the
    // pending answer. MSG_NOSIGNAL keeps a sender that has given up from raising SIGPIPE here.
    if (tReplyFd >= 0 && message->hwnd == tReplyWindow) {
        const std::int64_t wire = result;
        [[maybe_unused]] ssize_t n = ::send(tReplyFd, &wire, sizeof wire, MSG_NOSIGNAL);
        ::close(tReplyFd);
        tReplyFd = -1;
        tReplyWindow = nullptr;
    }
    return result;
}

// A window that leaves the query to this default agrees to the session's end; everything else
// yields 0.
LRESULT DefWindowProcW(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_QUERYENDSESSION ? TRUE : 0;
}

// Queued behind what is already posted, so earlier messages are delivered before GetMessageW
// returns FALSE. The exit code travels in wParam.
void PostQuitMessage(int exitCode) {
    detail::currentThreadQueue()->post(detail::QueuedItem{MSG{nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0, 0}, {}});
}

// Blocks nothing by itself: the reason is appended to the log as the process id, "create" and the
// text. A log that cannot be written is not reported to the caller.
BOOL ShutdownBlockReasonCreate(HWND window, LPCWSTR reason) {
    if (!window || !reason) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string text;
    utf16ToUtf8(reason, text);
    logBlock("create " + text);
    return TRUE;
}

BOOL ShutdownBlockReasonDestroy(HWND window) {
    if (!window) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    logBlock("destroy");
    return TRUE;
}

// Asks the announced windows one after another, each with a query and then an end message on
// separate connections. The timeout applies to each answer, so three silent windows at 5000 ms can
// take about 30 seconds. A missing folder gives an empty list.
std::vector<SessionEndReply> endStandInSession(DWORD sessionId, DWORD timeoutMs) {
    std::vector<SessionEndReply> replies;
    const std::string folder = worldPath(windowFolder(sessionId));
    DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (!dir) return replies;
    // The names are collected first, because stale files are unlinked from the same folder during
    // the loop below.
    std::vector<std::string> files;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') files.push_back(folder + "/" + e->d_name);
    }
    ::closedir(dir);
    // Returns -1 when no connection was made, 0 when connected but not answered in full, and 1
    // with the answer in result. Only -1 marks the file as stale; a slow window keeps its file.
    auto send = [&](const std::string& name, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        sockaddr_un address = abstractAddress(name, length);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;  // nobody listens any more
        }
        WireMessage wire{message, 0, wParam, lParam};
        std::int64_t answer = 0;
        const bool answered = ::send(fd, &wire, sizeof wire, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof wire) &&
                              readAll(fd, &answer, sizeof answer, static_cast<int>(timeoutMs));
        ::close(fd);
        result = static_cast<LRESULT>(answer);
        return answered ? 1 : 0;
    };
    for (const std::string& file : files) {
        std::ifstream in(file);
        std::string name, pid;
        // A file with fewer than two lines, such as one just opened by its writer, is skipped and
        // left in place.
        if (!std::getline(in, name) || !std::getline(in, pid)) continue;
        SessionEndReply reply;
        reply.processId = static_cast<DWORD>(std::strtoul(pid.c_str(), nullptr, 10));
        const int query = send(name, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, reply.queryResult);
        if (query < 0) {
            ::unlink(file.c_str());  // left by a process that is gone
            continue;
        }
        reply.queryAnswered = query == 1;
        const ULONGLONG started = nowMs();
        LRESULT ignored = 0;
        // Sent even when the query was refused or went unanswered, so queryResult is only reported
        // and does not stop the end.
        reply.endAnswered = send(name, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, ignored) == 1;
        // Covers connecting and waiting for the answer to the end message, not the query; on a
        // timeout it is roughly timeoutMs.
        reply.endMs = nowMs() - started;
        replies.push_back(reply);
    }
    return replies;
}

}  // namespace kova::platform
