#include "tests/support/sim_world.h"

#include "tests/support/build_paths.h"

#include "kova/platform/world_setup.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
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

}  // namespace

SimWorld::SimWorld() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string hostTemp = tmp && *tmp ? tmp : "/tmp";
    std::string pattern = hostTemp + "/kova-world-XXXXXX";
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
    if (!std::getenv("KOVA_KEEP_WORLDS")) ::nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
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
