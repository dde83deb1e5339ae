// lease_probe <action> [arguments], the helper's maintenance lease and apply lock in a process
// of its own (development crash points linked in):
//   acquire <folder> <apply|installer> <takeover 0|1> <parent 0|1> <then>
//       acquireMaintenanceLease; prints "acquired" or "refused", then <then>: "release"
//       (prints "released <0|1>"), "detach", "scope" (the hold leaves scope) or "wait" (until
//       stdin closes, then the hold leaves scope) or "wait-release" (until stdin closes, then
//       "release")
//   resume <folder> <apply|installer>     resumeMaintenance; prints "resumed" or "refused"
//   lock <folder>                         acquireApplyLock; prints "locked" or "refused", holds
//                                         the lock until stdin closes
//   orphan <action> ...                   runs the action in a child that waits until this
//                                         process has ended (an installer that did not wait)
// Lines go to the user's updater log; exit 0, or 2 for a usage error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "updater/process/apply_lock.h"
#include "updater/process/maintenance_hold.h"
#include "updater/log/updater_log.h"

namespace p = kova::platform;
namespace u = kova::updater;

namespace {

void waitForStdinClose() {
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
}

bool modeOf(std::string_view word, kova::LeaseMode& mode) {
    if (word == "apply") mode = kova::LeaseMode::Apply;
    else if (word == "installer") mode = kova::LeaseMode::Installer;
    else return false;
    return true;
}

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int acquire(const std::vector<std::string>& a) {
    kova::LeaseMode mode{};
    if (a.size() != 6 || !modeOf(a[2], mode)) return 2;
    const std::string& then = a[5];
    if (then != "release" && then != "detach" && then != "scope" && then != "wait" && then != "wait-release") return 2;
    u::MaintenanceLeaseHold hold;
    if (!u::acquireMaintenanceLease(hold, p::widen(a[1]), mode, a[3] == "1", a[4] == "1")) {
        say("refused");
        return 0;
    }
    say("acquired");
    if (then == "wait-release") waitForStdinClose();
    if (then == "release" || then == "wait-release") say(u::releaseMaintenanceLease(hold) ? "released 1" : "released 0");
    if (then == "detach") u::detachMaintenanceLease(hold);
    if (then == "wait") waitForStdinClose();
    return 0;
}

// The child waits for this process to end before it acts.
int orphan(char** argv) {
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(ready[0]);
        const std::string fd = std::to_string(ready[1]);
        ::setenv("LEASE_PROBE_ORPHAN_FD", fd.c_str(), 1);
        ::execv("/proc/self/exe", argv);
        ::_exit(127);
    }
    ::close(ready[1]);
    char byte = 0;
    [[maybe_unused]] const ssize_t n = ::read(ready[0], &byte, 1);
    ::_exit(0);
}

void becomeOrphan() {
    const char* fd = std::getenv("LEASE_PROBE_ORPHAN_FD");
    if (fd == nullptr) return;
    const pid_t parent = ::getppid();
    const int out = std::atoi(fd);
    ::unsetenv("LEASE_PROBE_ORPHAN_FD");
    [[maybe_unused]] const ssize_t n = ::write(out, "x", 1);
    ::close(out);
    for (int i = 0; i < 20000 && ::getppid() == parent; ++i) ::usleep(1000);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::string_view(argv[1]) == "orphan") return argc < 3 ? 2 : orphan(argv + 1);
    becomeOrphan();
    const std::vector<std::string> a(argv + 1, argv + argc);
    u::openUserLog();
    int code = 2;
    if (a[0] == "acquire") {
        code = acquire(a);
    } else if (a[0] == "resume" && a.size() == 3) {
        kova::LeaseMode mode{};
        if (modeOf(a[2], mode)) {
            say(u::resumeMaintenance(p::widen(a[1]), mode) ? "resumed" : "refused");
            code = 0;
        }
    } else if (a[0] == "lock" && a.size() == 2) {
        p::HANDLE lock = u::acquireApplyLock(p::widen(a[1]));
        say(lock != nullptr ? "locked" : "refused");
        if (lock != nullptr) {
            waitForStdinClose();
            p::CloseHandle(lock);
        }
        code = 0;
    }
    u::closeLog();
    return code;
}
