#include "tests/support/sim_world.h"

#include "tests/support/build_paths.h"

#include "kova/platform/world_setup.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kova::test {

namespace {

void makeDirs(const std::string& path) {
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') ::mkdir(path.substr(0, pos).c_str(), 0755);
    }
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// Whether the process `pid` was started in the world at `root`.
bool startedIn(const char* pid, const std::string& root) {
    std::ifstream in(std::string("/proc/") + pid + "/environ", std::ios::binary);
    const std::string wanted = "KOVA_SIM_ROOT=" + root;
    std::string entry;
    while (std::getline(in, entry, '\0')) {
        if (entry == wanted) return true;
    }
    return false;
}

// The parent of the process `pid`, 0 when it cannot be read.
long parentOf(const char* pid) {
    std::ifstream in(std::string("/proc/") + pid + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');  // the name may hold spaces and parentheses
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    return parent;
}

// The program file the process `pid` runs, empty when it cannot be read.
std::string imageOf(const char* pid) {
    char target[4096];
    const ssize_t n = ::readlink((std::string("/proc/") + pid + "/exe").c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// A world's machine goes down with it: what its programs started and left running (an engine
// that KOVA launched, a watcher) would otherwise live on beside every later test. Of this
// process's own children only the world's installed programs and forks on their way to one go;
// the others stay to their owners (a Child reaps its process, a display may serve later tests).
// A launch under way when the world ends shows up on a later pass.
void endWorldProcesses(const std::string& root) {
    const pid_t self = ::getpid();
    char ownImage[4096];
    const ssize_t ownLength = ::readlink("/proc/self/exe", ownImage, sizeof ownImage - 1);
    const std::string own = ownLength > 0 ? std::string(ownImage, static_cast<std::size_t>(ownLength)) : "";
    for (int pass = 0; pass < 50; ++pass) {
        DIR* proc = ::opendir("/proc");
        if (!proc) return;
        bool found = false;
        while (const dirent* d = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(d->d_name, &end, 10);
            if (!end || *end != 0 || pid <= 0 || pid == self) continue;
            if (!startedIn(d->d_name, root)) continue;
            const std::string image = imageOf(d->d_name);
            const bool installed = image.rfind(root + "/", 0) == 0;
            if (parentOf(d->d_name) != self || installed || (!own.empty() && image == own)) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                found = true;
            }
        }
        ::closedir(proc);
        if (!found) return;
        ::usleep(10000);
    }
}

}  // namespace

namespace {

std::string hostTempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

std::string memoryHostFolder() {
    struct statfs found {};
    if (::statfs("/dev/shm", &found) == 0 && found.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return hostTempFolder();
}

SimWorld::SimWorld() : SimWorld(hostTempFolder()) {}

SimWorld::SimWorld(const std::string& hostFolder) {
    const std::string hostTemp = hostTempFolder();
    std::string pattern = hostFolder + "/kova-world-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a stand-in world");
    root_ = pattern;
    ::setenv("KOVA_SIM_ROOT", root_.c_str(), 1);
    // The world's TMP and TEMP are Windows paths; this machine's own code (the C++ library's
    // temp folder, GLib) looks at TMPDIR first, which keeps naming a folder of the host.
    ::setenv("TMPDIR", hostTemp.c_str(), 1);
    for (const platform::WorldVariable& variable : platform::standardEnvironment()) {
        ::setenv(variable.name, variable.value, 1);
    }
    ::setenv("KOVA_SIM_SESSION", "1", 1);
    std::string failed;
    if (!platform::initializeWorld(&failed)) throw std::runtime_error("cannot lay the stand-in world out: " + failed);
    // The tests' installation folder, which most of them fill.
    makeDirs(root_ + "/drives/c/Program Files/KOVA/engine");
}

SimWorld::~SimWorld() {
    endWorldProcesses(root_);
    if (!std::getenv("KOVA_KEEP_WORLDS")) ::nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    // A launch that was on its way while the folders went (its image held open) still runs
    // in this world: once more, now that nothing can start from it.
    endWorldProcesses(root_);
}

std::string SimWorld::hostPath(const std::string& windowsPath) const {
    std::string p = windowsPath;
    if (p.size() < 2 || p[1] != ':') return {};
    std::string out = root_ + "/drives/" + static_cast<char>(p[0] | 0x20);
    for (std::size_t i = 2; i < p.size(); ++i) out += (p[i] == '\\') ? '/' : p[i];
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string SimWorld::kovaDataDir() const {
    std::string dir = hostPath(std::string(kLocalAppData) + "\\KOVA");
    makeDirs(dir);
    return dir;
}

std::map<std::string, std::string> SimWorld::childEnvironment() const {
    std::map<std::string, std::string> env;
    for (const char* name : {"PATH", "HOME", "LANG", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                             "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env[name] = v;
    }
    env["KOVA_SIM_ROOT"] = root_;
    for (const platform::WorldVariable& variable : platform::standardEnvironment()) env[variable.name] = variable.value;
    env["KOVA_SIM_SESSION"] = "1";
    return env;
}

std::string productEngine() { return buildTreeDir() + "/bin/product/kova_engine"; }
std::string devEngine() { return buildTreeDir() + "/bin/dev/kova_engine"; }
std::string simTool(const std::string& name) { return buildTreeDir() + "/bin/sim/" + name; }

bool addDefaultSpeakers(const SimWorld& world, const std::string& speakersId) {
    const std::vector<std::vector<std::string>> steps = {
        {"init"}, {"add-output", speakersId, "Speakers"}, {"default", "render", "all", speakersId}};
    for (const std::vector<std::string>& args : steps) {
        const ChildResult result = runChild(world, simTool("audio_service"), args);
        if (result.exitCode != 0u) {
            ADD_FAILURE() << "audio_service " << args[0] << " failed: " << result.out;
            return false;
        }
    }
    return true;
}

std::string readFile(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& hostPath, const std::string& content) {
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string& hostPath) {
    struct stat st {};
    return ::lstat(hostPath.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& hostPath) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(hostPath.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

}  // namespace kova::test
