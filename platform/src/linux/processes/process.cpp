/*
 * Gives Windows-style process handles, identity, exit codes and termination on top of Linux
 * pidfds. A handle holds a ProcessObject, which pairs a pidfd with the process id and start ticks,
 * so a reused id is not mistaken for the old process. OpenProcess and makeProcessHandle create
 * these objects, waits poll the pidfd, and GetExitCodeProcess asks the object for a code once the
 * pidfd reads as ended. TerminateProcess writes an exit record before it kills, because the
 * kernel's own status cannot carry a 32-bit Windows code. The current process has a separate
 * pseudo handle, handled apart throughout.
 */
#include "faults/process_faults.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_image.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <functional>
#include <string>
#include <thread>

#include "processes/exit_record.h"
#include "kova/platform/world.h"
#include "files/drive_paths.h"
#include "processes/process_internal.h"

#ifndef P_PIDFD
// For C library headers without this waitid selector; 3 is the kernel's value for waiting on a
// pidfd.
#define P_PIDFD 3
#endif

namespace kova::platform {

namespace {

// OpenProcess refuses a request with a right outside this set instead of granting less than was
// asked.
constexpr DWORD kProcessAccessMask = PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
constexpr DWORD kStatusNoMemory = 0xC0000017u;

int pidfdOpen(DWORD processId) { return static_cast<int>(::syscall(SYS_pidfd_open, processId, 0u)); }

// Takes the descriptor: a thread of its own waits for the child's end, reaps it and closes it.
void reapWhenEnded(int pidfd) {
    // Detached, because the destructor that hands over the descriptor must not block until the
    // child ends. The lambda owns a copy of the number, so it does not depend on the ProcessObject
    // still existing.
    std::thread([pidfd] {
        pollfd ready{pidfd, POLLIN, 0};
        while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
        }
        siginfo_t info{};
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
        ::close(pidfd);
    }).detach();
}

// A pidfd turns readable when its process ends, even while it is still an unreaped zombie. The
// zero timeout makes this a check, not a wait, and a failed poll counts as not ended.
bool pidfdSignalled(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Decodes a raw wait status: 0x0300 gives exit code 3, while a status of 9 means killed by signal
// 9 and goes through exitCodeForSignal.
DWORD codeFromWaitStatus(int status) {
    if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return detail::exitCodeForSignal(WTERMSIG(status));
    return 1;
}

// The wait status a zombie left in /proc (field 52), when it is still that incarnation.
bool zombieStatus(DWORD processId, unsigned long long startTicks, int& status) {
    std::ifstream in("/proc/" + std::to_string(processId) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return false;
    // The program name in field 2 may itself contain spaces or parentheses, so counting starts
    // after the last ')', where field 3, the state, comes first.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    std::string state;
    unsigned long long ticks = 0;
    // The loop ends with field 52 still in `field`, which is why the status is parsed from it
    // afterwards. A line with fewer fields is rejected.
    for (int index = 3; index <= 52; ++index) {
        if (!(fields >> field)) return false;
        if (index == 3) state = field;
        if (index == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
    }
    // Different start ticks mean the id now belongs to another process, and a state other than Z
    // or X means there is no final status yet.
    if (ticks != startTicks || (state != "Z" && state != "X")) return false;
    status = static_cast<int>(std::strtol(field.c_str(), nullptr, 10));
    return true;
}

class ProcessObject final : public detail::Waitable {
public:
    // Takes ownership of the pidfd; the destructor closes it or passes it to the reaping thread.
    ProcessObject(int pidfd, DWORD processId, unsigned long long startTicks, DWORD access, bool reapOnClose)
        : pidfd_(pidfd), processId_(processId), startTicks_(startTicks), access_(access), reapOnClose_(reapOnClose) {}
    ~ProcessObject() override {
        // A child this process started leaves no zombie once its last handle is closed, as a
        // Windows process leaves nothing behind: reaped now when it has ended, else when it ends.
        if (reapOnClose_ && !ended()) {
            reapWhenEnded(pidfd_);
            return;
        }
        // The child has ended, so WNOHANG collects it at once. Without this its zombie would stay
        // for as long as this process runs.
        if (reapOnClose_) {
            siginfo_t info{};
            ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
        }
        ::close(pidfd_);
    }

    Acquire tryAcquire() override { return pidfdSignalled(pidfd_) ? Acquire::Signalled : Acquire::NotSignalled; }
    int readinessDescriptor() const override { return pidfd_; }
    bool waitAllowed() const override { return (access_ & SYNCHRONIZE) != 0; }
    // Lets an armed fault make a wait fail. `result` is written only when this returns true.
    bool waitAlone(DWORD, DWORD& result) override {
        if (!detail::takeProcessWaitFault()) return false;
        result = WAIT_FAILED;
        return true;
    }

    DWORD processId() const { return processId_; }
    unsigned long long startTicks() const { return startTicks_; }
    DWORD access() const { return access_; }
    int pidfd() const { return pidfd_; }
    bool ended() const { return pidfdSignalled(pidfd_); }

    // Only valid once ended(). The first answer sticks: the sources fade once the
    // process is reaped.
    DWORD exitCode() {
        // The lock makes threads asking together share one lookup and one answer.
        std::lock_guard lock(mutex_);
        if (!codeKnown_) {
            code_ = findExitCode();
            codeKnown_ = true;
        }
        return code_;
    }

private:
    // Tries the sources from most to least exact: the exit record, which holds a full 32-bit code,
    // then the status of our own unreaped child, then a zombie's line in /proc. The last two carry
    // only an 8-bit exit code or a signal number.
    DWORD findExitCode() const {
        DWORD recorded = 0;
        if (detail::readExitRecord(processId_, startTicks_, recorded)) return recorded;
        siginfo_t info{};
        // Our own child: its status without reaping it.
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                     WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0) {
            // For a normal exit si_status is the exit code; otherwise it is the number of the
            // signal that ended the child.
            if (info.si_code == CLD_EXITED) return static_cast<DWORD>(info.si_status & 0xFF);
            return codeForSignal(info.si_status);
        }
        int status = 0;
        if (zombieStatus(processId_, startTicks_, status))
            return WIFSIGNALED(status) ? codeForSignal(WTERMSIG(status)) : codeFromWaitStatus(status);
        // Reaped by its parent before anyone asked, leaving no record: a forced end.
        return 1;
    }

    // A kill nobody recorded, in a job at its memory limit, is the out-of-memory end that
    // Windows reports as STATUS_NO_MEMORY.
    DWORD codeForSignal(int signal) const {
        if (signal == SIGKILL && detail::killedAtJobMemoryLimit(processId_)) return kStatusNoMemory;
        return detail::exitCodeForSignal(signal);
    }

    int pidfd_;
    DWORD processId_;
    unsigned long long startTicks_;
    DWORD access_;
    bool reapOnClose_;
    std::mutex mutex_;
    bool codeKnown_ = false;
    DWORD code_ = 0;
};

// The process as seen through its own pseudo handle. It cannot end while one of its threads waits
// on it, so it is never signalled and a wait simply lasts its full timeout.
class CurrentProcess final : public detail::Waitable {
public:
    Acquire tryAcquire() override { return Acquire::NotSignalled; }
    int readinessDescriptor() const override { return -1; }
    bool waitAlone(DWORD milliseconds, DWORD& result) override {
        Sleep(milliseconds);
        result = WAIT_TIMEOUT;
        return true;
    }

private:
    static void Sleep(DWORD milliseconds) {
        if (milliseconds == INFINITE) {
            for (;;) ::pause();
        }
        // 1500 ms becomes 1 s and 500,000,000 ns. nanosleep writes the time left back into ts, so
        // a signal does not lengthen the wait.
        timespec ts{static_cast<time_t>(milliseconds / 1000u), static_cast<long>(milliseconds % 1000u) * 1'000'000L};
        while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
};

// True with `object` left null means the pseudo handle; true with it set means a real handle to
// this process, whose rights still have to be checked. When false, a null `object` means the
// handle is not a process handle. The ended() test excludes an earlier process that had the same
// id.
bool isSelf(HANDLE process, std::shared_ptr<ProcessObject>& object) {
    if (process == GetCurrentProcess()) return true;
    object = detail::lookupHandleAs<ProcessObject>(process);
    return object && object->processId() == static_cast<DWORD>(::getpid()) && !object->ended();
}

}  // namespace

namespace detail {

HANDLE makeProcessHandle(int pidfd, DWORD processId, unsigned long long startTicks, DWORD access, bool reapOnClose) {
    return insertHandle(std::make_shared<ProcessObject>(pidfd, processId, startTicks, access, reapOnClose));
}

std::shared_ptr<Waitable> currentProcessWaitable() {
    // The shared pointer is allocated once and never destroyed, so it stays usable while static
    // objects are torn down at exit.
    static auto* self = new std::shared_ptr<Waitable>(std::make_shared<CurrentProcess>());
    return *self;
}

}  // namespace detail

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

namespace {
std::mutex gBeforeTerminateOpenMutex;
std::function<void(DWORD)> gBeforeTerminateOpen;
}  // namespace

// The hook runs once, in the next OpenProcess call that asks for PROCESS_TERMINATE and passes the
// argument checks, before the pidfd is opened.
void process_host::beforeNextTerminateOpen(std::function<void(DWORD processId)> hook) {
    std::lock_guard lock(gBeforeTerminateOpenMutex);
    gBeforeTerminateOpen = std::move(hook);
}

HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId) {
    // Process ids are signed ints in Linux, hence the INT_MAX limit.
    if ((access & ~kProcessAccessMask) != 0 || inheritHandle || processId == 0 || processId > INT_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (access & PROCESS_TERMINATE) {
        std::function<void(DWORD)> hook;
        {
            std::lock_guard lock(gBeforeTerminateOpenMutex);
            // Moved out under the lock but called after it is released, so the hook may call
            // OpenProcess or set a new hook without deadlock. A moved-from std::function has an
            // unspecified value, so it is cleared explicitly.
            hook = std::move(gBeforeTerminateOpen);
            gBeforeTerminateOpen = nullptr;
        }
        if (hook) hook(processId);
    }
    unsigned long long before = processStartTicks(processId);
    int pidfd = pidfdOpen(processId);
    if (pidfd < 0) {
        // ESRCH: no such process; EINVAL: the id of a thread, not of a process.
        int err = errno;
        SetLastError(err == ESRCH || err == EINVAL ? ERROR_INVALID_PARAMETER : win32ErrorFromErrno(err));
        return nullptr;
    }
    unsigned long long after = processStartTicks(processId);
    if (detail::isProtectedProcess(processId)) {
        ::close(pidfd);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The ticks read after the open are preferred; the earlier reading serves when the process
    // vanished in between and the second one gave 0.
    HANDLE handle = detail::makeProcessHandle(pidfd, processId, after != 0 ? after : before, access);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

DWORD GetProcessId(HANDLE process) {
    if (process == GetCurrentProcess()) return GetCurrentProcessId();
    auto object = detail::lookupHandleAs<ProcessObject>(process);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return object->processId();
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (process == GetCurrentProcess()) {
        *exitCode = STILL_ACTIVE;
        return TRUE;
    }
    // An injected error comes before the handle lookup, but the pseudo handle above is not
    // affected by it.
    if (DWORD knob = 0; knobs::processFault("GetExitCodeProcess", knob)) {
        SetLastError(knob);
        return FALSE;
    }
    auto object = detail::lookupHandleAs<ProcessObject>(process);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((object->access() & PROCESS_QUERY_LIMITED_INFORMATION) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *exitCode = object->ended() ? object->exitCode() : STILL_ACTIVE;
    return TRUE;
}

namespace {

// Matches whole decimal words, so an entry "123" does not cover process 12.
bool survivesTermination(DWORD processId) {
    std::istringstream pids(worldPolicy("terminate-survivors"));
    for (std::string line; pids >> line;) {
        if (line == std::to_string(processId)) return true;
    }
    return false;
}

}  // namespace

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    std::shared_ptr<ProcessObject> object;
    if (isSelf(process, object)) {
        // `object` is null for the pseudo handle, which needs no rights check; a real handle to
        // this process must carry PROCESS_TERMINATE.
        if (object && (object->access() & PROCESS_TERMINATE) == 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        detail::endOwnProcess(exitCode, true);
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((object->access() & PROCESS_TERMINATE) == 0 || object->ended()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A process the world's "policy/terminate-survivors" names (pids, one a line) outlives
    // its termination, as one held in the kernel would: the call succeeds and nothing happens.
    if (survivesTermination(object->processId())) return TRUE;
    // The record must exist before the process can be seen as ended.
    detail::writeExitRecord(object->processId(), object->startTicks(), exitCode);
    // ESRCH means the process ended by itself after the ended() check, which counts as success.
    if (::syscall(SYS_pidfd_send_signal, object->pidfd(), SIGKILL, nullptr, 0u) != 0 && errno != ESRCH) {
        SetLastError(win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

void ExitProcess(UINT exitCode) { detail::endOwnProcess(exitCode, true); }

// The record keeps the full status 0xC0000409, while the kernel only sees its low byte, 9. _exit
// skips atexit handlers and static destructors.
void RaiseFailFastException(EXCEPTION_RECORD*, CONTEXT*, DWORD) {
    detail::writeOwnExitRecord(STATUS_STACK_BUFFER_OVERRUN);
    ::_exit(static_cast<int>(STATUS_STACK_BUFFER_OVERRUN & 0xFFu));
}

}  // namespace kova::platform
