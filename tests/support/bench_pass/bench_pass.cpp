// Runs one benchmark program's short pass for the test run: kova_bench_pass <program> [args...]
// Fails when the program fails or dies by a signal, when anything it started is still
// running once it has ended (a stand-in service, a world's helper): this process adopts its
// orphans, names them and ends them, so that no run leaves a process behind; and when it left
// anything in its TMPDIR, a folder of its own here, which is then named and removed.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Survivor {
    pid_t pid;
    std::string name;
};

// One /proc/<pid>/stat, or nothing when that process has gone meanwhile: a read of a process
// that ended after the open fails with ESRCH, which a stream would throw as an exception.
std::string statOf(const char* pid) {
    const std::string path = std::string("/proc/") + pid + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) text.clear();
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// The processes whose parent is this one, from each /proc/<pid>/stat.
std::vector<Survivor> children() {
    std::vector<Survivor> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string stat = statOf(entry->d_name);
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const std::size_t open = stat.find('(');
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        if (parent == self && state != "Z") found.push_back({static_cast<pid_t>(pid), stat.substr(open + 1, close - open - 1)});
    }
    ::closedir(proc);
    return found;
}

// The names in `folder`, "." and ".." left out.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

void reapAll() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kova_bench_pass <program> [args...]\n");
        return 2;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("kova_bench_pass: PR_SET_CHILD_SUBREAPER");
        return 2;
    }
    // The program's TMPDIR: a new folder inside the one this pass was given.
    const char* outer = std::getenv("TMPDIR");
    std::string temp = std::string(outer != nullptr && *outer != '\0' ? outer : "/tmp") + "/kova-bench-pass-XXXXXX";
    if (::mkdtemp(temp.data()) == nullptr) {
        std::perror("kova_bench_pass: mkdtemp");
        return 2;
    }
    ::setenv("TMPDIR", temp.c_str(), 1);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("kova_bench_pass: fork");
        return 2;
    }
    if (child == 0) {
        ::execv(argv[1], argv + 1);
        std::perror("kova_bench_pass: exec");
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int result = 0;
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "kova_bench_pass: %s ended by signal %d (%s)\n", argv[1], WTERMSIG(status),
                     ::strsignal(WTERMSIG(status)));
        result = 1;
    } else if (WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "kova_bench_pass: %s exited with %d\n", argv[1], WEXITSTATUS(status));
        result = 1;
    }
    // What it started may still be on its way out: a second to end on its own.
    std::vector<Survivor> left;
    for (int i = 0; i < 20; ++i) {
        reapAll();
        left = children();
        if (left.empty()) break;
        ::usleep(50000);
    }
    if (!left.empty()) {
        std::fprintf(stderr, "kova_bench_pass: %s left %zu process(es) running:", argv[1], left.size());
        for (const Survivor& s : left) std::fprintf(stderr, " %d (%s)", static_cast<int>(s.pid), s.name.c_str());
        std::fprintf(stderr, "\n");
        result = 1;
        // Each one ended in turn adopts its own children to this process.
        for (int round = 0; round < 100 && !left.empty(); ++round) {
            for (const Survivor& s : left) ::kill(s.pid, SIGKILL);
            ::usleep(20000);
            reapAll();
            left = children();
        }
    }
    const std::vector<std::string> leftovers = entriesOf(temp);
    if (!leftovers.empty()) {
        std::fprintf(stderr, "kova_bench_pass: %s left %zu entr%s in TMPDIR:", argv[1], leftovers.size(),
                     leftovers.size() == 1 ? "y" : "ies");
        for (const std::string& name : leftovers) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        result = 1;
    }
    ::nftw(temp.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return result;
}
