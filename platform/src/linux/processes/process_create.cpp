// CreateProcessW through a fork and a pre-exec stub; ResumeThread; GetTempFileNameW.
#include "faults/process_faults.h"
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "processes/command_line.h"
#include "sync/handle_table.h"
#include "files/pinned_files.h"
#include "files/file_system_internal.h"
#include "processes/process_internal.h"
#include "security/security_internal.h"
#include "processes/process_limit.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"


namespace kova::platform {

using detail::FileObject;

namespace {

// Any other flag is refused with ERROR_INVALID_PARAMETER. Of those accepted, only CREATE_SUSPENDED
// changes what createProcess does.
constexpr DWORD kSupportedCreationFlags =
    CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_DEFAULT_ERROR_MODE | CREATE_NO_WINDOW;
// Where the stub places its end of the resume socket, right after the standard descriptors 0 to 2.
// A pinned program goes to the next number, 4.
constexpr int kResumeDescriptor = 3;

// One pending error for each ProcessCallFault value, used as the index; 0 means none is armed. A
// new enumerator needs a larger array.
std::atomic<DWORD> gProcessCallFaults[4] = {0, 0, 0, 0};

// The exchange reads and clears in one step, so an armed error fails exactly one call even when
// several threads race for it. On true the last error is already set and the caller only has to
// return its failure value.
bool takeProcessCallFault(ProcessCallFault call) {
    const DWORD error = gProcessCallFaults[static_cast<int>(call)].exchange(0);
    if (error == 0) return false;
    SetLastError(error);
    return true;
}

// The single byte resume() sends to the waiting stub, telling it whether to install the filter
// before it runs the program.
constexpr char kResumePlain = 1;
constexpr char kResumeLimited = 2;  // under the process-creation filter, its listener sent back
// In milliseconds. Bounds how long resume(), which holds its mutex, waits for the stub's answer.
constexpr int kListenerWaitMs = 5000;

// The suspended child's only thread as far as the parent is concerned: the parent's end of
// the socket its stub waits on.
class SuspendedThread final : public detail::KernelObject {
public:
    explicit SuspendedThread(int resumeFd) : resumeFd_(resumeFd) {}
    // Closing the socket without having sent a byte gives the stub an end-of-file, and it exits
    // with code 1. Dropping the last reference to a suspended thread therefore ends the child.
    ~SuspendedThread() override {
        if (resumeFd_ >= 0) ::close(resumeFd_);
    }
    // The sink has an effect only when it is set before resume() sends its byte, since the stub
    // chooses its path from that byte.
    void limitProcessCreation(std::function<void(int)> sink) {
        std::lock_guard lock(mutex_);
        limitSink_ = std::move(sink);
    }
    // Returns the previous suspend count as Windows does: 1 for the call that starts the child, 0
    // when it was already started, and -1 on failure. There is one attempt only: the socket is
    // closed even if the send failed, so a later call returns 0.
    DWORD resume() {
        std::lock_guard lock(mutex_);
        if (resumeFd_ < 0) return 0;
        const char go = limitSink_ ? kResumeLimited : kResumePlain;
        ssize_t n;
        // MSG_NOSIGNAL turns a stub that has already died into an EPIPE error instead of a SIGPIPE
        // in this process.
        do n = ::send(resumeFd_, &go, 1, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        // Saved now because receiving the listener and closing the socket can both overwrite
        // errno.
        const int err = errno;
        if (n == 1 && limitSink_) {
            const int listener = receiveListener();
            // The descriptor passes to the sink; it is not closed here.
            if (listener >= 0) limitSink_(listener);
        }
        ::close(resumeFd_);
        resumeFd_ = -1;
        if (n != 1) {
            SetLastError(win32ErrorFromErrno(err));
            return static_cast<DWORD>(-1);
        }
        return 1;
    }

private:
    // The stub answers with one byte, carrying the listener when it could make one.
    int receiveListener() {
        pollfd ready{resumeFd_, POLLIN, 0};
        if (::poll(&ready, 1, kListenerWaitMs) != 1) return -1;
        char byte = 0;
        iovec io{&byte, 1};
        // Sized for exactly one descriptor and aligned for cmsghdr, because the CMSG macros read
        // headers straight out of this buffer.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // If the stub has died, the poll wakes on the hangup and this reads 0 bytes, which gives
        // -1. MSG_CMSG_CLOEXEC keeps the received descriptor out of programs started later.
        if (::recvmsg(resumeFd_, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        // A byte without a descriptor is the stub's way of saying it could not make a listener.
        if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) return -1;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
        return fd;
    }

    std::mutex mutex_;
    // Becomes -1 after the first resume(); guarded by mutex_, as is the sink.
    int resumeFd_;
    std::function<void(int)> limitSink_;
};

std::mutex gSuspendedMutex;
// Weak references, because an owning one would keep the socket open after the last thread handle
// is closed, and the abandoned child would never see its end-of-file.
std::map<DWORD, std::weak_ptr<SuspendedThread>> gSuspended;

void noteSuspended(DWORD processId, const std::shared_ptr<SuspendedThread>& thread) {
    std::lock_guard lock(gSuspendedMutex);
    // Entries are removed only here, so each new suspended process sweeps out those whose thread
    // object is gone. If an id has been reused, its old entry is replaced below.
    for (auto it = gSuspended.begin(); it != gSuspended.end();)
        it = it->second.expired() ? gSuspended.erase(it) : std::next(it);
    gSuspended[processId] = thread;
}

// Takes a copy, so clearing the accepted fields leaves the caller's structure alone. Every byte
// after cb must then be zero; a title or a window position, for instance, makes createProcess
// refuse the call rather than ignore the setting.
bool zeroedBeyondSize(STARTUPINFOW info) {
    // The standard handles are the one use of the fields here.
    if (info.dwFlags == STARTF_USESTDHANDLES) {
        info.dwFlags = 0;
        info.hStdInput = info.hStdOutput = info.hStdError = nullptr;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
    for (std::size_t i = sizeof info.cb; i < sizeof info; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

BOOL failCreate(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Sends the listener (or, without one, a bare byte) to the parent. Async-signal-safe.
void sendListener(int socket, int listener) {
    // A stream socket needs at least one byte of ordinary data to carry a descriptor. Sending the
    // byte even without a listener also spares the parent its full timeout.
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    if (listener >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counted for the buffer.
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &listener, sizeof listener);
    }
    ssize_t n;
    do n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
}

// The child between fork and execve: async-signal-safe calls only.
// `pinned` (or -1): a descriptor of the verified program to execute instead of its name;
// `folder` (or null): the working folder.
// `uid` (or -1): the account the program runs as, from the token it was started with.
// `output` and `error` (or -1): the descriptors of the child's standard output and error.
[[noreturn]] void runPreExecStub(int resumeSocket, const char* program, int pinned, const char* folder, long uid,
                                 int output, int error, char* const* argv, char* const* envp) {
    // A signal mask survives execve, so signals blocked in the thread that called fork would stay
    // blocked in the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    // Standard input is /dev/null for every child, and so are output and error when no handle was
    // given. dup2 makes copies without the close-on-exec flag, so they remain open in the program.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(output >= 0 ? output : null, 1) < 0 ||
        ::dup2(error >= 0 ? error : null, 2) < 0)
        ::_exit(1);
    // The close_range that follows also drops the child's inherited copy of the parent's socket
    // end. If that stayed open, the read below would never see an end-of-file and an abandoned
    // stub would wait forever.
    if (::dup2(resumeSocket, kResumeDescriptor) < 0) ::_exit(1);
    if (pinned >= 0 && ::dup2(pinned, kResumeDescriptor + 1) < 0) ::_exit(1);
    ::syscall(SYS_close_range, pinned >= 0 ? kResumeDescriptor + 2 : kResumeDescriptor + 1, ~0u, 0u);
    // Done before the account changes, so it is the starting account that must be able to enter
    // the folder.
    if (folder && ::chdir(folder) != 0) ::_exit(1);
    if (uid >= 0) {
        const auto id = static_cast<uid_t>(uid);
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. The same number serves as user and group, so "uid=1001" runs as user 1001 and
        // group 1001 with no supplementary groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) ::_exit(1);
    }
    char go = 0;
    ssize_t n;
    // The suspended state is this blocking read. The setup above is already complete, and the
    // program has not yet been executed.
    do n = ::read(kResumeDescriptor, &go, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(1);  // the parent let go of the thread without resuming it
    if (go == kResumeLimited) {
        // The program must not keep the listener: it could answer for itself.
        const int listener = detail::installProcessCreationFilter();
        // Sent before the program runs, because the parent is waiting for this answer inside
        // resume().
        sendListener(kResumeDescriptor, listener);
        if (listener >= 0) ::close(listener);
    }
    ::close(kResumeDescriptor);
    // With AT_EMPTY_PATH the descriptor itself is executed, so whatever file now bears the name
    // does not matter. The flag closes it during the exec. A failed exec is not reported to the
    // parent as an error; it shows only as exit code 127.
    if (pinned >= 0) {
        ::fcntl(kResumeDescriptor + 1, F_SETFD, FD_CLOEXEC);
        ::syscall(SYS_execveat, kResumeDescriptor + 1, "", argv, envp, AT_EMPTY_PATH);
        ::_exit(127);
    }
    ::execve(program, argv, envp);
    ::_exit(127);
}

}  // namespace

// Arms the error for the next matching call; a later value replaces one not yet used, and 0
// disarms it.
void failNextProcessCall(ProcessCallFault call, DWORD error) {
    gProcessCallFaults[static_cast<int>(call)].store(error);
}

namespace {

// Shared by the three entry points, which differ in the environment and account they pass. It
// checks the arguments, prepares every string the child needs, forks the stub, and wraps the child
// in a process handle and a thread handle. `environment` must be null because the variables come
// from `envp`; a `uid` of -1 keeps the current account.
BOOL createProcess(LPCWSTR applicationName, LPWSTR commandLine, SECURITY_ATTRIBUTES* processAttributes,
                   SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                   void* environment, LPCWSTR currentDirectory, STARTUPINFOW* startupInfo,
                   PROCESS_INFORMATION* processInformation, char* const* envp, long uid = -1) {
    if (applicationName == nullptr || processAttributes != nullptr || threadAttributes != nullptr ||
        (creationFlags & ~kSupportedCreationFlags) != 0 || environment != nullptr ||
        startupInfo == nullptr || startupInfo->cb != sizeof(STARTUPINFOW) ||
        !zeroedBeyondSize(*startupInfo) || processInformation == nullptr)
        return failCreate(ERROR_INVALID_PARAMETER);
    // The standard handles: each null or an inheritable file handle; their objects stay alive
    // (and so their descriptors open) until the child has them.
    std::shared_ptr<FileObject> output, error;
    // Using the standard handles requires inheritHandles, and standard input cannot be redirected.
    if (startupInfo->dwFlags == STARTF_USESTDHANDLES) {
        if (!inheritHandles || startupInfo->hStdInput != nullptr) return failCreate(ERROR_INVALID_PARAMETER);
        const auto standard = [](HANDLE handle, std::shared_ptr<FileObject>& object) {
            // A null handle is accepted and leaves the object empty, which later becomes
            // descriptor -1 and so /dev/null in the stub.
            if (handle == nullptr) return true;
            object = detail::lookupHandleAs<FileObject>(handle);
            return object != nullptr && object->inheritable.load();
        };
        if (!standard(startupInfo->hStdOutput, output) || !standard(startupInfo->hStdError, error))
            return failCreate(ERROR_INVALID_PARAMETER);
    }
    // Checked after the arguments, so a malformed call does not use up the armed error.
    if (takeProcessCallFault(ProcessCallFault::CreateProcess)) return FALSE;

    std::string program;
    if (!mapWindowsPath(applicationName, program)) return failCreate(ERROR_FILE_NOT_FOUND);
    struct stat st {};
    // A missing file, a directory and a file without execute permission are all reported as not
    // found.
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
        return failCreate(ERROR_FILE_NOT_FOUND);
    std::string folder;
    if (currentDirectory != nullptr) {
        struct stat dir {};
        if (!detail::resolvePath(currentDirectory, folder)) return FALSE;
        if (::stat(folder.c_str(), &dir) != 0) return failCreate(detail::missingPathError(folder));
        if (!S_ISDIR(dir.st_mode)) return failCreate(ERROR_DIRECTORY);
    }
    // A program this process holds pinned runs from its pin: the inode that was verified.
    std::string resolved;
    // -1 when the program is not pinned. From here to the fork, every early return has to close
    // this duplicate.
    const int pinned = detail::resolvePath(applicationName, resolved) ? detail::duplicatePinnedFile(resolved) : -1;

    std::vector<std::string> args;
    for (const std::u16string& arg : detail::splitCommandLine(commandLine != nullptr ? commandLine : applicationName)) {
        std::string narrowArg;
        // Text that has no UTF-8 form fails the whole call instead of reaching the child altered.
        if (!utf16ToUtf8(arg, narrowArg)) {
            if (pinned >= 0) ::close(pinned);
            return failCreate(ERROR_INVALID_PARAMETER);
        }
        args.push_back(std::move(narrowArg));
    }
    std::vector<char*> argv;
    // These pointers refer to the strings inside `args`, so that vector must not change from here
    // on. The arrays are built before the fork because the child may not allocate memory.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The child's GetCommandLineW gives the line as it was written, not its argv rejoined.
    std::vector<std::string> variables;
    for (char* const* e = envp; *e; ++e) {
        // Drops the command line this process itself was given, which the child would otherwise
        // take for its own.
        if (std::string_view(*e).rfind(detail::kCommandLineVariable, 0) != 0) variables.emplace_back(*e);
    }
    if (commandLine != nullptr) {
        std::string line;
        if (utf16ToUtf8(commandLine, line)) variables.push_back(detail::kCommandLineVariable + line);
    }
    std::vector<char*> childEnvironment;
    for (std::string& v : variables) childEnvironment.push_back(v.data());
    childEnvironment.push_back(nullptr);

    // End 0 goes to the stub and end 1 stays here. SOCK_CLOEXEC keeps both out of programs that
    // other threads start meanwhile.
    int resume[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, resume) != 0) {
        const int err = errno;
        if (pinned >= 0) ::close(pinned);
        return failCreate(win32ErrorFromErrno(err));
    }
    // Only the calling thread exists in the child, and a lock held by another thread at this
    // moment stays locked there. This is why the stub is limited to async-signal-safe calls.
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(resume[0]);
        ::close(resume[1]);
        if (pinned >= 0) ::close(pinned);
        return failCreate(win32ErrorFromErrno(err));
    }
    if (pid == 0) {
        runPreExecStub(resume[0], program.c_str(), pinned, folder.empty() ? nullptr : folder.c_str(), uid,
                       output ? output->fd() : -1, error ? error->fd() : -1, argv.data(), childEnvironment.data());
    }

    ::close(resume[0]);
    if (pinned >= 0) ::close(pinned);
    ::setpgid(pid, pid);  // also done by the stub; whichever runs first wins
    // As long as nothing has reaped the child, its id cannot be reused, so this reaches the right
    // process even if the stub has already exited.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
    if (pidfd < 0) {
        const int err = errno;
        ::kill(pid, SIGKILL);
        ::close(resume[1]);
        return failCreate(win32ErrorFromErrno(err));
    }
    const DWORD processId = static_cast<DWORD>(pid);
    // The handle carries all three supported rights. The final argument makes it reap the child,
    // which only its parent can do.
    processInformation->hProcess =
        detail::makeProcessHandle(pidfd, processId, processStartTicks(processId),
                                  PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, true);
    auto thread = std::make_shared<SuspendedThread>(resume[1]);
    // Without CREATE_SUSPENDED the same start byte is sent at once. The caller still receives a
    // thread handle, and ResumeThread on it returns 0.
    if ((creationFlags & CREATE_SUSPENDED) == 0) {
        if (thread->resume() == static_cast<DWORD>(-1)) {
            const DWORD err = GetLastError();
            ::kill(pid, SIGKILL);
            ::close(pidfd);
            return failCreate(err);
        }
    } else {
        noteSuspended(processId, thread);  // a job may still limit what it starts
    }
    processInformation->hThread = detail::insertHandle(std::move(thread));
    processInformation->dwProcessId = processId;
    // On Linux the main thread's id equals the process id.
    processInformation->dwThreadId = processId;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

// The child receives this process's environment; passing a block in `environment` is refused.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, SECURITY_ATTRIBUTES* processAttributes,
                    SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    void* environment, LPCWSTR currentDirectory, STARTUPINFOW* startupInfo,
                    PROCESS_INFORMATION* processInformation) {
    return createProcess(applicationName, commandLine, processAttributes, threadAttributes, inheritHandles,
                         creationFlags, environment, currentDirectory, startupInfo, processInformation, environ);
}

BOOL CreateProcessWithTokenW(HANDLE token, DWORD logonFlags, LPCWSTR applicationName, LPWSTR commandLine,
                             DWORD creationFlags, void* environment, LPCWSTR currentDirectory,
                             STARTUPINFOW* startupInfo, PROCESS_INFORMATION* processInformation) {
    std::string record;
    std::string session;
    if (!detail::tokenRecordOf(token, record, session)) return failCreate(ERROR_INVALID_HANDLE);
    if (logonFlags != 0) return failCreate(ERROR_INVALID_PARAMETER);
    if (DWORD knob = 0; knobs::processFault("CreateProcessWithTokenW", knob)) return failCreate(knob);
    // The child is the token's: its token record and session, not the caller's.
    std::vector<std::string> variables;
    // Both variables are removed even when the token has no value for them, so that the caller's
    // own values do not reach the child.
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (v.rfind("KOVA_SIM_TOKEN=", 0) == 0 || v.rfind("KOVA_SIM_SESSION=", 0) == 0) continue;
        variables.emplace_back(v);
    }
    if (!record.empty()) variables.push_back("KOVA_SIM_TOKEN=" + record);
    if (!session.empty()) variables.push_back("KOVA_SIM_SESSION=" + session);
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    // A token record naming an account ("uid=<n>", not 0) starts the child as that account.
    long uid = -1;
    // The record is a comma-separated list. "uid=1001,elevated" yields 1001, while "uid=0" and
    // "uid=12x" are ignored and leave the account unchanged. If several entries are valid, the
    // last one counts.
    std::stringstream items(record);
    for (std::string item; std::getline(items, item, ',');) {
        if (item.rfind("uid=", 0) != 0) continue;
        char* end = nullptr;
        const unsigned long value = std::strtoul(item.c_str() + 4, &end, 10);
        if (end && *end == 0 && value > 0 && value < 0x7FFFFFFFul) uid = static_cast<long>(value);
    }
    return createProcess(applicationName, commandLine, nullptr, nullptr, FALSE, creationFlags, environment,
                         currentDirectory, startupInfo, processInformation, envp.data(), uid);
}

// Starts the program with this process's token record plus the "elevated" item, and the variables
// in `added`. An empty record becomes "elevated", "uid=1001" becomes "uid=1001,elevated", and a
// record that already has the item is kept as it is. No uid is passed on, so the account stays
// that of the caller.
BOOL detail::createElevatedProcess(LPCWSTR applicationName, LPWSTR commandLine, DWORD creationFlags,
                                   LPCWSTR currentDirectory, STARTUPINFOW* startupInfo,
                                   PROCESS_INFORMATION* processInformation, const std::vector<std::string>& added) {
    std::vector<std::string> variables;
    std::string record;
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (v.rfind("KOVA_SIM_TOKEN=", 0) == 0) {
            // 15 is the length of "KOVA_SIM_TOKEN=".
            record = std::string(v.substr(15));
            continue;
        }
        variables.emplace_back(v);
    }
    bool elevated = false;
    std::stringstream items(record);
    for (std::string item; std::getline(items, item, ',');) elevated = elevated || item == "elevated";
    if (!elevated) record = record.empty() ? "elevated" : record + ",elevated";
    variables.push_back("KOVA_SIM_TOKEN=" + record);
    for (const std::string& v : added) variables.push_back(v);
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    return createProcess(applicationName, commandLine, nullptr, nullptr, FALSE, creationFlags, nullptr,
                         currentDirectory, startupInfo, processInformation, envp.data());
}

bool detail::takeProcessWaitFault() { return takeProcessCallFault(ProcessCallFault::ProcessWait); }

// Returns false when the process was not created suspended here or its thread object is already
// gone. The map lock is released before the thread's own lock is taken, because resume() can hold
// the latter for seconds and would otherwise block the creation of other suspended processes.
bool detail::limitProcessCreation(DWORD processId, std::function<void(int)> sink) {
    std::shared_ptr<SuspendedThread> thread;
    {
        std::lock_guard lock(gSuspendedMutex);
        const auto it = gSuspended.find(processId);
        if (it != gSuspended.end()) thread = it->second.lock();
    }
    if (!thread) return false;
    thread->limitProcessCreation(std::move(sink));
    return true;
}

DWORD ResumeThread(HANDLE thread) {
    auto object = detail::lookupHandleAs<SuspendedThread>(thread);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    // An injected failure leaves the child suspended, so a second call can still start it.
    if (takeProcessCallFault(ProcessCallFault::ResumeThread)) return static_cast<DWORD>(-1);
    return object->resume();
}

// Builds folder, up to three characters of the prefix, a hexadecimal number and ".tmp": "C:\Temp",
// "kova" and 0x1A2B give "C:\Temp\kov1A2B.tmp". With `unique` 0 it searches for a free number and
// creates the file; otherwise it only forms the name. A return of 0 means failure.
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName) {
    if (pathName == nullptr || prefixString == nullptr || tempFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (takeProcessCallFault(ProcessCallFault::TempFileName)) return 0;
    std::u16string base(pathName);
    if (!base.empty() && base.back() != u'\\' && base.back() != u'/') base.push_back(u'\\');
    base.append(std::u16string(prefixString).substr(0, 3));
    const auto nameFor = [&](UINT number) {
        static const char16_t kHex[] = u"0123456789ABCDEF";
        std::u16string hex;
        // The lowest digit is taken first and each further one goes in front. Testing at the end
        // makes 0 come out as "0" instead of an empty string.
        do {
            hex.insert(hex.begin(), kHex[number & 0xF]);
            number >>= 4;
        } while (number != 0);
        return base + hex + u".tmp";
    };
    const auto store = [&](const std::u16string& name) -> bool {
        // The caller's buffer is taken to hold MAX_PATH characters including the terminator, so
        // the longest name has MAX_PATH - 1.
        if (name.size() >= MAX_PATH) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        std::memcpy(tempFileName, name.c_str(), (name.size() + 1) * sizeof(char16_t));
        return true;
    };
    if (unique != 0) {  // names only, as on Windows
        // Only the low 16 bits go into the name, but the full value is returned: 0x12345 gives
        // "2345" and returns 0x12345.
        const std::u16string name = nameFor(unique & 0xFFFF);
        return store(name) ? unique : 0;
    }
    // Windows starts from the tick count; the low 16 bits, never 0.
    UINT start = static_cast<UINT>(GetTickCount64() & 0xFFFF);
    // 0 is skipped because returning it would mean failure.
    if (start == 0) start = 1;
    UINT number = start;
    do {
        const std::u16string name = nameFor(number);
        // CREATE_NEW tests and creates in one step, so two callers cannot receive the same name.
        // The empty file is left in place to reserve it.
        HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            // A name too long for the buffer cannot be returned, so the file just created is
            // removed.
            if (!store(name)) {
                DeleteFileW(name.c_str());
                return 0;
            }
            SetLastError(ERROR_SUCCESS);
            return number;
        }
        const DWORD error = GetLastError();
        // Windows names a temp folder that is missing (or is no folder) as such.
        if (error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_DIRECTORY);
        // Only a name already taken is worth another number; any other error would repeat, so the
        // search stops.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return 0;
        // Wraps from 0xFFFF to 1. After all 65,535 numbers have been tried, the loop is back at
        // its start and the call fails.
        number = number == 0xFFFF ? 1 : number + 1;
    } while (number != start);
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

}  // namespace kova::platform
