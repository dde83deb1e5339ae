/*
 * Runs a program inside a SimWorld's environment with pipes on its standard streams, and collects
 * its output and how it ended. The constructor forks and waits for the exec; after that drain
 * moves whatever has arrived into the buffers that output, waitForOutput and wait read. The child
 * stays unreaped until wait or the destructor collects it, which keeps its process id from being
 * reused while signals may still be sent to it.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kova/platform/world.h"
#include "tests/support/sim_world.h"

namespace kova::test {

namespace {

// The steady clock, so a change of the system time cannot stretch or shorten a timeout.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Child::Child(const SimWorld& world, const std::string& program, const std::vector<std::string>& args,
             const ChildOptions& options) {
    int inPipe[2];
    int outPipe[2];
    int errPipe[2] = {-1, -1};
    // Close-on-exec applies to the original descriptors, while the dup2 copies on 0, 1 and 2 stay
    // open. Without it the program would hold the write end of its own stdin and never see it end.
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return;
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return;
    }
    if (options.separateStreams && ::pipe2(errPipe, O_CLOEXEC) != 0) {
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) ::close(fd);
        return;
    }
    auto env = world.childEnvironment();
    for (const auto& [k, v] : options.env) {
        // This marker value removes a variable from the world's environment, which an empty value
        // would not do.
        if (v == "\x01unset") env.erase(k);
        else env[k] = v;
    }
    // The strings and pointer arrays are finished before the fork, so the child has nothing to
    // allocate before its exec. Pointers are taken only once each vector is complete, because
    // growth would move the strings they point into.
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Closed by the child's exec: the constructor returns only once the child runs `program`, so
    // a signal the test sends next never reaches the forked copy of the test binary.
    int execPipe[2] = {-1, -1};
    const bool handshake = ::pipe2(execPipe, O_CLOEXEC) == 0;

    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(options.separateStreams ? errPipe[1] : outPipe[1], 2);
        // The order is fixed: groups, then group id, then user id, since giving up the user id
        // first would take away the right to change the others. 126 marks a failure here, 127 a
        // failed exec.
        if (options.runAsUid != 0) {
            const unsigned id = options.runAsUid;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) ::_exit(126);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    if (options.separateStreams) {
        ::close(errPipe[1]);
        errFd_ = errPipe[0];
        ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
    }
    if (handshake) {
        ::close(execPipe[1]);
        char byte;
        // Nothing is ever written to this pipe. The read returns 0 when the last write end closes,
        // at the exec or when the child exits early, and is repeated only if a signal interrupts
        // it.
        while (pid > 0 && ::read(execPipe[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(execPipe[0]);
    }
    pid_ = pid;
    stdinFd_ = inPipe[1];
    outFd_ = outPipe[0];
    ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
    // Says that the fork worked, not the exec: a program that cannot be run still counts as
    // started and ends with 127.
    result_.started = pid > 0;
    if (!options.stdinText.empty()) writeStdin(options.stdinText);
    if (options.closeStdin) closeStdin();
}

Child::~Child() {
    // Once reaped, the id may belong to another process, so it is signalled only before that. The
    // waitpid leaves no zombie behind.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (stdinFd_ >= 0) ::close(stdinFd_);
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

bool Child::running() {
    if (pid_ <= 0 || reaped_) return false;
    siginfo_t info{};
    // WNOWAIT leaves the ended child to be collected by wait, which needs its zombie. While the
    // child runs, waitid succeeds and si_pid keeps the 0 it was set to.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

void Child::writeStdin(const std::string& text) {
    if (stdinFd_ < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text, so the loop goes on from there; an error drops
        // the rest.
        ssize_t n = ::write(stdinFd_, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void Child::closeStdin() {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
}

void Child::drain(int timeoutMs) {
    if (outFd_ < 0 && errFd_ < 0) return;
    // poll skips entries whose descriptor is negative, so a closed or unused stream needs no
    // special case.
    pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (::poll(p, 2, timeoutMs) <= 0) return;
    // Both descriptors are non-blocking, so each can be read until empty without checking which
    // one poll reported. Running dry leaves the descriptor open for the next call.
    auto readAll = [](int& fd, std::string& into) {
        if (fd < 0) return;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                into.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            // End of stream. Setting the member to -1 through the reference tells later calls, and
            // the loops in waitForOutput and wait, that this stream is finished.
            if (n == 0) {
                ::close(fd);
                fd = -1;
            }
            break;
        }
    };
    readAll(outFd_, out_);
    readAll(errFd_, err_);
}

const std::string& Child::output() {
    drain(0);
    return out_;
}

bool Child::waitForOutput(const std::string& needle, int timeoutMs) {
    std::int64_t deadline = nowMs() + timeoutMs;
    for (;;) {
        // Read before the deadline is looked at, so even a timeout of 0 finds text that has
        // already arrived.
        drain(0);
        if (out_.find(needle) != std::string::npos) return true;
        std::int64_t left = deadline - nowMs();
        if (left <= 0) return false;
        // With the output closed there is nothing to poll, so a short sleep keeps the loop from
        // spinning until the child ends or time runs out.
        if (outFd_ < 0) {
            if (!running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else {
            drain(static_cast<int>(left < 50 ? left : 50));
        }
    }
}

void Child::kill(int signal) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

ChildResult Child::wait(int timeoutMs) {
    // A second call returns the stored result, since a child can be reaped only once.
    if (reaped_ || pid_ <= 0) return result_;
    std::int64_t deadline = nowMs() + timeoutMs;
    siginfo_t info{};
    for (;;) {
        // Draining while waiting matters: a child that fills the pipe would block on its write and
        // never end.
        drain(10);
        info = {};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
            break;
        // Past the deadline the child is killed and waited for without a limit, still unreaped, so
        // the steps below are the same for both endings and the result shows the signal.
        if (nowMs() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
            break;
        }
    }
    // The zombie still has its /proc entry: read its start time to find the exit record.
    unsigned long long ticks = platform::processStartTicks(static_cast<platform::DWORD>(pid_));
    std::string record = platform::exitRecordPath(static_cast<platform::DWORD>(pid_), ticks);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    // A descendant that inherited the output keeps it open past the child's end: read it for a
    // few seconds, not for as long as the descendant lives.
    const std::int64_t drainEnd = nowMs() + 5000;
    while ((outFd_ >= 0 || errFd_ >= 0) && nowMs() < drainEnd) drain(100);
    if (errFd_ >= 0) {
        ::close(errFd_);
        errFd_ = -1;
    }
    if (outFd_ >= 0) {
        std::fprintf(stderr, "[child] pid %d ended but its output stayed open 5 s (a descendant holds it)\n",
                     static_cast<int>(pid_));
        ::close(outFd_);
        outFd_ = -1;
    }
    result_.out = out_ + err_;
    result_.stdoutText = out_;
    result_.stderrText = err_;
    if (WIFEXITED(status)) {
        result_.exited = true;
        result_.exitCode = static_cast<unsigned>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        result_.signal = WTERMSIG(status);
    }
    // A wait status keeps only the low 8 bits of an exit code, so 259 would read as 3. The exit
    // record holds the code as decimal text and replaces that value when present.
    std::string text = record.empty() ? std::string() : readFile(record);
    if (!text.empty()) {
        result_.hadExitRecord = true;
        result_.exitCode = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
    }
    return result_;
}

ChildResult runChild(const SimWorld& world, const std::string& program, const std::vector<std::string>& args,
                     const ChildOptions& options) {
    Child child(world, program, args, options);
    return child.wait(options.timeoutMs);
}

}  // namespace kova::test
