// world <command>  — the stand-in world named by KOVA_SIM_ROOT, as every world is made.
//
//   init   lays it out as a fresh Windows profile (folders, registry keys), keeping what is there
//   env    prints the environment a logged-on user's programs get, one NAME=value a line
//   reboot ends every process running a program of the world's drives, applies the pending
//          deletions ("pending-renames", in order, a link itself and never its target) and
//          hands every enabled boot trigger's task to the task service; a world with device
//          nodes completes their waiting changes and starts their drivers (pnp_tool reboot)
//   logon <session>
//          starts the session's shell (C:\Windows\explorer.exe, when there is one), runs the
//          machine's RunOnce values one after another as the signed-in administrator (a value is
//          deleted before it runs, or after it ran when its name starts with "!") and hands
//          every enabled logon trigger's task to the task service
//
// Exit codes: 0 done, 1 refused, 2 usage.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kova/platform/processes/command_line.h"
#include "kova/platform/processes/process.h"
#include "kova/platform/processes/process_create.h"
#include "kova/platform/registry/registry.h"
#include "kova/platform/security/security.h"
#include "kova/platform/sync/sync.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "kova/platform/world_setup.h"

namespace p = kova::platform;

namespace {

std::string root() {
    const char* r = std::getenv("KOVA_SIM_ROOT");
    return r ? r : "";
}

// Every process whose program lies on one of the world's drives.
void endWorldProcesses() {
    const std::string drives = std::filesystem::weakly_canonical(root() + "/drives").string() + "/";
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    std::vector<pid_t> doomed;
    while (dirent* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 1 || pid == ::getpid()) continue;
        char target[4096];
        const std::string link = "/proc/" + std::string(e->d_name) + "/exe";
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (std::string(target).rfind(drives, 0) == 0) doomed.push_back(pid);
    }
    ::closedir(proc);
    for (const pid_t pid : doomed) ::kill(pid, SIGKILL);
}

void applyPendingDeletions() {
    const std::string list = root() + "/pending-renames";
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("delete ", 0) != 0) continue;
        std::string host;
        if (!p::mapWindowsPath(p::widen(line.substr(7)), host)) continue;
        struct stat st {};
        if (::lstat(host.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) ::rmdir(host.c_str());
        else ::unlink(host.c_str());
    }
    in.close();
    ::unlink(list.c_str());
}

// Hands each enabled task with an enabled trigger of `type` to the task service, detached.
void fireTriggers(const std::string& type) {
    const std::string tasks = root() + "/tasks";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        std::stringstream bytes;
        bytes << in.rdbuf();
        const nlohmann::json task = nlohmann::json::parse(bytes.str(), nullptr, false);
        if (!task.is_object() || !task.contains("definition")) continue;
        const nlohmann::json& definition = task["definition"];
        if (!definition["settings"].value("enabled", true)) continue;
        for (const nlohmann::json& trigger : definition["triggers"]) {
            if (trigger.value("type", std::string()) != type || !trigger.value("enabled", true)) continue;
            const std::string runner = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/task_runner";
            const std::string name = task.value("name", std::string());
            const std::string id = trigger.value("id", std::string());
            if (::fork() == 0) {
                ::setsid();
                if (::fork() != 0) ::_exit(0);
                // The task service's run holds none of the caller's streams, as the layer's own hand-over.
                const int null = ::open("/dev/null", O_RDWR);
                if (null >= 0) {
                    ::dup2(null, 0);
                    ::dup2(null, 1);
                    ::dup2(null, 2);
                    if (null > 2) ::close(null);
                }
                ::execl(runner.c_str(), runner.c_str(), "run", name.c_str(), "--trigger", id.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::wait(nullptr);
        }
    }
}

// Runs `command` (a RunOnce value's data) and waits for it, as the shell does.
void runCommand(const std::u16string& command) {
    int count = 0;
    p::LPWSTR* args = p::CommandLineToArgvW(command.c_str(), &count);
    if (!args || count < 1) return;
    const std::u16string program = args[0];
    p::LocalFree(args);
    std::u16string line = command;
    p::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    p::PROCESS_INFORMATION started{};
    if (!p::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, p::FALSE, 0, nullptr, nullptr, &startup, &started)) {
        std::fprintf(stderr, "world: RunOnce command could not start (%lu): %s\n", static_cast<unsigned long>(p::GetLastError()),
                     p::narrow(command).c_str());
        return;
    }
    p::WaitForSingleObject(started.hProcess, 15 * 60 * 1000);
    p::CloseHandle(started.hThread);
    p::CloseHandle(started.hProcess);
}

void runMachineRunOnce() {
    p::HKEY key = nullptr;
    if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", 0,
                         p::KEY_QUERY_VALUE | p::KEY_SET_VALUE | p::KEY_WOW64_64KEY, &key) != 0)
        return;
    struct Value {
        std::u16string name, data;
    };
    std::vector<Value> values;
    for (p::DWORD index = 0;; ++index) {
        char16_t name[257] = {};
        char16_t data[1025] = {};
        p::DWORD nameUnits = 257, bytes = sizeof data - sizeof(char16_t), type = 0;
        const p::LSTATUS status = p::RegEnumValueW(key, index, name, &nameUnits, nullptr, &type, reinterpret_cast<p::BYTE*>(data), &bytes);
        if (status == p::ERROR_NO_MORE_ITEMS) break;
        if (status != 0 || (type != p::REG_SZ && type != p::REG_EXPAND_SZ)) continue;
        values.push_back({name, data});
    }
    for (const Value& v : values) {
        const bool afterwards = !v.name.empty() && v.name[0] == u'!';
        if (!afterwards) p::RegDeleteValueW(key, v.name.c_str());
        runCommand(v.data);
        if (afterwards) p::RegDeleteValueW(key, v.name.c_str());
    }
    p::RegCloseKey(key);
}

void startShell(const std::string& session) {
    const std::u16string shell = u"C:\\Windows\\explorer.exe";
    std::string host;
    if (!p::mapWindowsPath(shell, host) || ::access(host.c_str(), X_OK) != 0) return;
    ::setenv("KOVA_SIM_SESSION", session.c_str(), 1);
    ::unsetenv("KOVA_SIM_TOKEN");
    std::u16string line = u"\"" + shell + u"\"";
    p::STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    p::PROCESS_INFORMATION started{};
    if (p::CreateProcessW(shell.c_str(), line.data(), nullptr, nullptr, p::FALSE, 0, nullptr, nullptr, &startup, &started)) {
        p::CloseHandle(started.hThread);
        p::CloseHandle(started.hProcess);
    }
}

// The device world's nodes come up again as at boot.
void restartDevices() {
    struct stat st {};
    const std::string pnp = p::worldPath("pnp");
    if (pnp.empty() || ::stat(pnp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    std::string tool(self, static_cast<std::size_t>(n));
    tool = tool.substr(0, tool.rfind('/')) + "/pnp_tool";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(tool.c_str(), tool.c_str(), "reboot", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
}

}  // namespace

constexpr char kUsage[] = "usage: world init|env|reboot|logon <session>\n";

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // "init" lays the world out, so it asks only for an absolute folder; "env" needs none.
    if (argc >= 2 && std::strcmp(argv[1], "env") != 0) {
        const std::string problem = p::worldProblem(std::strcmp(argv[1], "init") != 0);
        if (!problem.empty()) {
            std::fprintf(stderr, "world: %s\n", problem.c_str());
            return 2;
        }
    }
    if (argc == 2 && std::strcmp(argv[1], "reboot") == 0) {
        if (root().empty()) return 1;
        endWorldProcesses();
        applyPendingDeletions();
        restartDevices();
        fireTriggers("boot");
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "logon") == 0) {
        const std::string session = argv[2];
        if (root().empty() || session.empty() || session.find_first_not_of("0123456789") != std::string::npos) return 2;
        startShell(session);
        // The machine's RunOnce values run in the session with the signed-in administrator's full token.
        ::setenv("KOVA_SIM_SESSION", session.c_str(), 1);
        ::setenv("KOVA_SIM_TOKEN", "elevated", 1);
        runMachineRunOnce();
        ::unsetenv("KOVA_SIM_TOKEN");
        fireTriggers("logon");
        return 0;
    }
    if (argc != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "env") == 0) {
        for (const p::WorldVariable& variable : p::standardEnvironment()) std::printf("%s=%s\n", variable.name, variable.value);
        return 0;
    }
    if (std::strcmp(argv[1], "init") == 0) {
        std::error_code ignored;
        std::filesystem::create_directories(p::simRoot(), ignored);  // a new world's folder too
        std::string failed;
        if (p::initializeWorld(&failed)) return 0;
        std::fprintf(stderr, "world: cannot lay the world out (%s)\n", failed.c_str());
        return 1;
    }
    std::fputs(kUsage, stderr);
    return 2;
}
