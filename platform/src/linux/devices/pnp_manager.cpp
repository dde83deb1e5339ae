// The world's Plug and Play manager (devices/pnp_manager.h): requests written whole as
// "<stamp>-<pid>.new", accepted (renamed ".req") and carried out by `pnp_tool manage` in a
// session of its own under "pnp/manager.lock", one at a time in the order they were written. A request that a manager could not finish (the world ended
// under it) is carried out by the next one, or by the world's restart.
#include "devices/pnp_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "devices/device_world_internal.h"
#include "kova/platform/devices/device_world.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"
#include "system/sim_bin_dir.h"

namespace kova::platform::pnp {

namespace {

constexpr char kRequests[] = "pnp/requests";
constexpr char kEnd[] = "end";

std::string toolPath() { return std::string(kova::platform::detail::simBinDir()) + "/pnp_tool"; }

bool toolUsable() {
    return std::strlen(kova::platform::detail::simBinDir()) > 0 && ::access(toolPath().c_str(), X_OK) == 0;
}

bool fault(const char* operation, const std::u16string& instanceId, DWORD& value) {
    return detail::matchFault(detail::loadFaults(), operation, instanceId, value);
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

void restartNode(const std::string& id) {
    const std::u16string wide = widen(id);
    DWORD value = 0;
    if (fault("bind-problem", wide, value)) {
        detail::pnpTool({"problem", id, std::to_string(value)});
        return;
    }
    detail::pnpTool({"stop", id});
    if (fault("bind-build", wide, value)) {
        detail::pnpTool({"start", id, "--build", std::to_string(value)});
    } else {
        detail::pnpTool({"start", id});
    }
    if (fault("bind-renumber", wide, value)) detail::pnpTool({"renumber", id, std::to_string(value)});
}

bool parsePackage(const std::string& text, BoundPackage& package) {
    const std::vector<std::string> fields = split(text, '|');
    if (fields.size() < 4) return false;
    package.publishedName = widen(fields[0]);
    package.driverDate = widen(fields[1]);
    package.driverVersion = widen(fields[2]);
    package.service = widen(fields[3]);
    package.loadedBuild = fields.size() > 4 ? static_cast<std::uint32_t>(std::strtoul(fields[4].c_str(), nullptr, 10)) : 0;
    return true;
}

std::string pendingFile(const std::string& id) { return worldPath("pnp/pending-" + narrow(deviceKey(widen(id)))); }

void removeNode(const std::string& id, bool erase) {
    detail::pnpTool({"stop", id});
    const std::u16string key = deviceKey(widen(id));
    updateDevices([&](std::vector<DeviceNode>& nodes) {
        for (auto it = nodes.begin(); it != nodes.end(); ++it) {
            if (deviceKey(it->instanceId) != key) continue;
            if (erase) {
                nodes.erase(it);
            } else {
                it->present = false;
                it->status = 0;
            }
            return;
        }
    });
}

// Every step is one that can be made again: a request made again after its manager died
// part-way ends where it would have ended once.
void carryOut(const std::vector<std::string>& lines) {
    const std::vector<std::string> head = split(lines[0], ' ');
    const std::string kind = head[0];
    const std::string rest = lines[0].size() > kind.size() ? lines[0].substr(kind.size() + 1) : std::string();
    std::vector<std::string> targets, restarts;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].rfind("target ", 0) == 0) targets.push_back(lines[i].substr(7));
        if (lines[i].rfind("restart ", 0) == 0) restarts.push_back(lines[i].substr(8));
    }
    if (kind == "bind" || kind == "defer") {
        BoundPackage package;
        if (!parsePackage(rest, package)) return;
        if (kind == "defer") {
            // The package waits for the next restart; the old driver keeps running.
            for (const std::string& id : targets) {
                detail::pnpTool({"pending", id, narrow(package.publishedName), narrow(package.driverDate),
                                 narrow(package.driverVersion), narrow(package.service)});
            }
            return;
        }
        // Selecting the package again drops what was pending.
        for (const std::string& id : targets) ::unlink(pendingFile(id).c_str());
        updateDevices([&](std::vector<DeviceNode>& nodes) {
            for (DeviceNode& node : nodes) {
                for (const std::string& id : targets) {
                    if (deviceKey(node.instanceId) != deviceKey(widen(id))) continue;
                    node.bound = true;
                    node.package = package;
                }
            }
        });
        for (const std::string& id : restarts) restartNode(id);
    } else if (kind == "restart") {
        // A restart of the node loads whatever package it is bound to now, a pending one first.
        detail::pnpTool({"activate-pending", rest});
        restartNode(rest);
    } else if (kind == "problem" && head.size() == 3) {
        detail::pnpTool({"problem", head[1], head[2]});
    } else if (kind == "remove" || kind == "surprise-remove") {
        removeNode(rest, kind == "remove");
    }
}

// The request's lines; false when it is not a whole request (it is dropped then).
bool readRequest(const std::string& path, std::vector<std::string>& lines) {
    std::ifstream in(path, std::ios::binary);
    lines.clear();
    for (std::string line; lines.size() < 256 && std::getline(in, line);) lines.push_back(line);
    if (lines.size() < 2 || lines.back() != kEnd) return false;
    lines.pop_back();
    return !lines[0].empty();
}

bool processAlive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool endsWith(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}


// Starts `pnp_tool manage <handed>` in a session of its own and waits for it; false when it
// could not be started or did not end by itself.
bool runManager(const std::string& handed) {
    if (!toolUsable()) return false;
    const std::string tool = toolPath();
    const std::string log = worldPath("pnp/manager.log");
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::setsid();
        ::signal(SIGHUP, SIG_IGN);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (in >= 0) ::dup2(in, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        // Nothing of the caller's (its open files, its folder) stays held by the manager.
        ::close_range(3, ~0U, 0);
        if (::chdir("/") != 0) ::_exit(127);
        ::execl(tool.c_str(), tool.c_str(), "manage", handed.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        // SIGCHLD ignored here: the manager was reaped for us; wait for it to be gone.
        while (processAlive(pid)) ::usleep(5000);
        return true;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool acceptHandedChange(const std::string& path) {
    const std::string folder = worldPath(kRequests) + "/";
    if (path.rfind(folder, 0) != 0 || !endsWith(path, ".new") || path.find('/', folder.size()) != std::string::npos)
        return false;
    const std::string accepted = path.substr(0, path.size() - 4) + ".req";
    return ::rename(path.c_str(), accepted.c_str()) == 0;
}

bool finishPendingChanges() {
    if (!ensureWorldDir(kRequests)) return false;
    const int lock = ::open(worldPath("pnp/manager.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return false;
    while (::flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(lock);
            return false;
        }
    }
    const std::string folder = worldPath(kRequests);
    for (const std::string& name : entries(folder)) {
        const std::string path = folder + "/" + name;
        if (!endsWith(name, ".req")) {
            // What a caller wrote but never handed over (it died first) did not happen.
            struct stat st {};
            if (::stat(path.c_str(), &st) == 0 && st.st_mtime + 60 < ::time(nullptr)) ::unlink(path.c_str());
            continue;
        }
        std::vector<std::string> lines;
        if (readRequest(path, lines)) carryOut(lines);
        ::unlink(path.c_str());
    }
    ::close(lock);
    return true;
}

DWORD waitNoPendingChanges(DWORD timeoutMs) {
    const std::string folder = worldPath(kRequests);
    for (DWORD waited = 0;; waited += 10) {
        bool pending = false;
        for (const std::string& name : entries(folder)) pending = pending || endsWith(name, ".req");
        if (!pending) return WAIT_OBJECT_0;
        if (timeoutMs != INFINITE && waited >= timeoutMs) return WAIT_TIMEOUT;
        ::usleep(10000);
    }
}

namespace detail {

bool pnpTool(const std::vector<std::string>& words) {
    if (!toolUsable()) return false;
    const std::string tool = toolPath();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool handToManager(const std::vector<std::string>& lines) {
    if (lines.empty() || !ensureWorldDir(kRequests)) return false;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char name[64];
    std::snprintf(name, sizeof name, "%020lld-%ld", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                  static_cast<long>(::getpid()));
    const std::string handed = worldPath(std::string(kRequests) + "/" + name + ".new");
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    text += std::string(kEnd) + "\n";
    if (!detail::writeAtomically(handed, text)) return false;
    // The manager accepts the request in a session of its own: from then on the change is
    // its. A caller that dies before it started has changed nothing; only a manager that could
    // not run leaves the change to this process.
    const bool ran = runManager(handed);
    if (::access(handed.c_str(), F_OK) == 0) acceptHandedChange(handed);
    const std::string accepted = handed.substr(0, handed.size() - 4) + ".req";
    if (!ran || ::access(accepted.c_str(), F_OK) == 0) finishPendingChanges();
    return true;
}

}  // namespace detail

}  // namespace kova::platform::pnp
