// app_stub [args...]: the installed application (KOVA.exe) or engine (kova_engine.exe) as the
// update helper sees them. Appends one line to $KOVA_SIM_ROOT/log/app-starts.log:
//   pid=<pid> argv=<args joined by '|'> cwd=<host folder> token=<KOVA_SIM_TOKEN>
//   session=<KOVA_SIM_SESSION> sha256=<digest of the program file this process runs> uid=<uid>
// then runs until killed, or until $KOVA_SIM_ROOT/log/app-quit exists (exit 0). Started with
// "--stop" it ends at once with 0 (it stops no other copy), unless the world has
// "policy/stub-stop-hangs", when it never ends. With KOVA_STUB_REEXEC naming a program, a
// SIGUSR1 makes it execute that program in its place (same process, another image).
// Started with "--desktop" (as a session's explorer.exe) it is also that session's desktop
// shell: it answers the window collection of the layer's CoCreateInstance and runs what its
// callers ask as itself, with its own token and session.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kova/platform/shell/desktop_shell_host.h"

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The file behind /proc/self/exe is the inode this process executes, whatever its name is now.
std::string selfDigest() {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n));
    ::close(fd);
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

const char* gReexec = nullptr;
extern "C" void reexec(int) {
    char* const args[] = {const_cast<char*>(gReexec), const_cast<char*>("--reexeced"), nullptr};
    ::execve(gReexec, args, environ);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string root = env("KOVA_SIM_ROOT");
    gReexec = std::getenv("KOVA_STUB_REEXEC");
    if (gReexec && !std::string(argv[argc - 1]).empty() && std::string(argv[argc - 1]) != "--reexeced") {
        std::signal(SIGUSR1, reexec);
    }
    std::string args;
    bool stop = false;
    bool desktop = false;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) args += '|';
        args += argv[i];
        if (std::string(argv[i]) == "--stop") stop = true;
        if (std::string(argv[i]) == "--desktop") desktop = true;
    }
    // Answering before the start record, so that whoever waits for the record finds the shell.
    kova::platform::DesktopShellHost shell;
    if (desktop && !shell.start()) return 4;
    char cwd[4096] = {};
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    const std::string line = "pid=" + std::to_string(::getpid()) + " argv=" + args + " cwd=" + cwd +
                             " token=" + env("KOVA_SIM_TOKEN") + " session=" + env("KOVA_SIM_SESSION") +
                             " sha256=" + selfDigest() + " uid=" + std::to_string(::getuid()) + "\n";
    if (!root.empty()) {
        ::mkdir((root + "/log").c_str(), 0755);
        const int log = ::open((root + "/log/app-starts.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log >= 0) {
            if (::write(log, line.data(), line.size()) < 0) return 3;
            ::close(log);
        }
    }
    if (stop && !exists(root + "/policy/stub-stop-hangs")) return 0;
    for (;;) {
        if (!stop && exists(root + "/log/app-quit")) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
