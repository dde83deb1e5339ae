/*
 * Answers session queries and delivers console control events on Linux. The active console session
 * is kept in a small file under the world directory, which one function replaces and another
 * parses. Control events arrive as signals: the first successful handler registration blocks them
 * and starts a detached thread that waits for them and calls the registered handlers. The handler
 * list and the thread flag share one mutex.
 */
#include "kova/platform/processes/console_session.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/processes/process.h"
#include "kova/platform/world.h"
#include "pipes/named_pipe_internal.h"

namespace kova::platform {

namespace {

constexpr DWORD kNoConsole = 0xFFFFFFFFu;

// Accepts plain decimal digits that fit in 32 bits. The limit of 10 characters keeps the 64-bit
// sum from overflowing, and the range check then turns down values such as 4294967296. On failure
// value is left alone.
bool parseSession(const std::string& text, DWORD& value) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    value = static_cast<DWORD>(v);
    return true;
}

std::mutex gHandlersMutex;
std::vector<PHANDLER_ROUTINE> gHandlers;
bool gThreadStarted = false;

constexpr int kCtrlSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGUSR2};

DWORD ctrlTypeFor(int signal) {
    switch (signal) {
        case SIGINT: return CTRL_C_EVENT;
        case SIGQUIT: return CTRL_BREAK_EVENT;
        case SIGHUP: return CTRL_CLOSE_EVENT;
        case SIGUSR2: return CTRL_LOGOFF_EVENT;
        default: return CTRL_SHUTDOWN_EVENT;
    }
}

sigset_t ctrlSignalSet() {
    sigset_t set;
    ::sigemptyset(&set);
    for (int s : kCtrlSignals) ::sigaddset(&set, s);
    return set;
}

void ctrlThread() {
    sigset_t set = ctrlSignalSet();
    for (;;) {
        int signal = 0;
        // sigwait needs these signals blocked; this thread inherits the mask set in
        // SetConsoleCtrlHandler just before it was created.
        if (::sigwait(&set, &signal) != 0) continue;
        const DWORD type = ctrlTypeFor(signal);
        std::vector<PHANDLER_ROUTINE> handlers;
        {
            std::lock_guard lock(gHandlersMutex);
            // Copied in reverse so that the newest handler runs first. Calling from the copy, with
            // the mutex released, lets a handler add or remove handlers without deadlock.
            handlers.assign(gHandlers.rbegin(), gHandlers.rend());
        }
        bool handled = false;
        for (PHANDLER_ROUTINE h : handlers) {
            if (h(type)) {
                handled = true;
                break;
            }
        }
        // A handler can keep the process alive after Ctrl+C or Ctrl+Break. Close, logoff and
        // shutdown end it even when a handler returned true.
        if (!handled || type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
            ExitProcess(STATUS_CONTROL_C_EXIT);
        }
    }
}

}  // namespace

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
    // A null sessionId falls through to the check below, whichever process was asked about.
    if (sessionId && processId != GetCurrentProcessId()) return detail::otherProcessSessionId(processId, sessionId);
    if (!sessionId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* value = std::getenv("KOVA_SIM_SESSION");
    if (value && std::strcmp(value, "unreadable") == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *sessionId = currentSessionId();
    return TRUE;
}

DWORD WTSGetActiveConsoleSessionId() {
    std::string path = worldPath("session/console");
    if (path.empty()) return kNoConsole;
    std::ifstream in(path);
    // With no file the console session is 1; a file whose text is not a number, such as the "none"
    // written below, means no session.
    if (!in) return 1;
    std::string text;
    std::getline(in, text);
    DWORD session = kNoConsole;
    return parseSession(text, session) ? session : kNoConsole;
}

// The text goes to a temporary file named after the process id and is renamed over the real one,
// so a reader sees the old content or the new, not a half-written file. The inner block closes the
// stream before the rename.
bool setActiveConsoleSession(DWORD sessionId) {
    if (!ensureWorldDir("session")) return false;
    const std::string path = worldPath("session/console");
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::trunc);
        out << (sessionId == kNoConsole ? std::string("none") : std::to_string(sessionId)) << "\n";
        if (!out) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
    if (!handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(gHandlersMutex);
    if (add) {
        gHandlers.push_back(handler);
    } else {
        auto it = std::find(gHandlers.rbegin(), gHandlers.rend(), handler);
        if (it == gHandlers.rend()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // A handler added twice is called twice, and a removal takes out its latest entry:
        // removing A from A, B, A leaves A, B. std::next(it).base() is the forward iterator to the
        // element that it refers to.
        gHandlers.erase(std::next(it).base());
    }
    if (!gThreadStarted) {
        // The mask belongs to the calling thread and is inherited by threads created later, so the
        // first registration belongs before other threads start.
        sigset_t set = ctrlSignalSet();
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread(ctrlThread).detach();
        gThreadStarted = true;
    }
    return TRUE;
}

}  // namespace kova::platform
