/*
 * Imitates how a Windows GUI program starts without a console and may later attach to its
 * parent's. Start-up saves duplicates of the usable standard descriptors and points 0 to 2 at
 * /dev/null; attaching copies the duplicates back, and single streams can then be reopened onto
 * them. One mutex-guarded state carries the descriptors and flags between these steps, which have
 * to run in that order.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "faults/faults_internal.h"
#include "kova/platform/processes/session.h"
#include "world/log_append.h"

namespace kova::platform {

namespace {

struct ConsoleState {
    std::mutex mutex;
    bool guiProcess = false;
    bool attached = false;
    // Duplicates of descriptors 0 to 2 as the parent passed them; -1 marks one that was closed,
    // was /dev/null or could not be duplicated.
    int kept[3] = {-1, -1, -1};
};

ConsoleState& consoleState() {
    static auto* s = new ConsoleState();  // never destroyed: streams may be used during exit
    return *s;
}

// Goes by the device number, 1:3 on Linux, so /dev/null is recognised whatever path it was opened
// through.
bool isDevNull(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

}  // namespace

void initialiseGuiSubsystemProcess() {
    ConsoleState& s = consoleState();
    {
        std::lock_guard lock(s.mutex);
        if (!s.guiProcess) {
            s.guiProcess = true;
            // Text buffered so far belongs to the original streams, so it is flushed before the
            // descriptors change.
            std::fflush(stdout);
            std::fflush(stderr);
            // A stream the parent closed or pointed at /dev/null is no console.
            for (int fd = 0; fd < 3; ++fd) {
                if (isOpen(fd) && !isDevNull(fd)) s.kept[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            }
            int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null >= 0) {
                for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
                if (null > 2) ::close(null);
            }
        }
    }
    detail::installCrashHandler();
}

BOOL AttachConsole(DWORD processId) {
    if (processId != ATTACH_PARENT_PROCESS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ConsoleState& s = consoleState();
    {
        std::lock_guard lock(s.mutex);
        if (!s.guiProcess || s.attached) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (s.kept[0] < 0 && s.kept[1] < 0 && s.kept[2] < 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Output buffered while detached goes to /dev/null here; flushed after the dup2 calls, it
        // would turn up on the console.
        std::fflush(stdout);
        std::fflush(stderr);
        for (int fd = 0; fd < 3; ++fd) {
            if (s.kept[fd] >= 0) ::dup2(s.kept[fd], fd);
        }
        s.attached = true;
    }
    detail::appendWorldLogLine("console-attach.log", std::to_string(::getpid()) + "\n");
    return TRUE;
}

std::FILE* reopenConsoleStream(const char* deviceName, const char* mode, std::FILE* stream) {
    if (!deviceName || !mode || !stream) return nullptr;
    ConsoleState& s = consoleState();
    std::lock_guard lock(s.mutex);
    if (!s.attached) return nullptr;
    int source = -1;
    if (std::strcmp(deviceName, "CONOUT$") == 0 && (mode[0] == 'w' || mode[0] == 'a')) {
        // Console output falls back to the parent's stderr when its stdout was not kept, as when
        // only stdout was redirected to /dev/null.
        source = s.kept[1] >= 0 ? s.kept[1] : s.kept[2];
    } else if (std::strcmp(deviceName, "CONIN$") == 0 && mode[0] == 'r') {
        source = s.kept[0];
    }
    int target = ::fileno(stream);
    if (source < 0 || target < 0) return nullptr;
    std::fflush(stream);
    if (::dup2(source, target) < 0) return nullptr;
    // Reads from /dev/null may have set the end-of-file flag, which would otherwise outlast the
    // switch to the new descriptor.
    std::clearerr(stream);
    return stream;
}

}  // namespace kova::platform
