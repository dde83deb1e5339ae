// Opening a file by a path of six components: spelt as on disk (the exact-name fast path)
// against spelt in other case (each component looked up without case), in folders of 10
// and of 10,000 entries.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "kova/platform/files/file_system.h"
#include "kova/platform/world_setup.h"

namespace kova::platform {
namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// A world whose path C:\Level0\...\Level4\Target.txt has `entries` names in each of its folders.
class CaseWorld {
public:
    explicit CaseWorld(int entries) {
        char pattern[] = "/tmp/kova-bench-world-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        root_ = pattern;
        ::setenv("KOVA_SIM_ROOT", root_.c_str(), 1);
        initializeWorld();
        std::string folder = root_ + "/drives/c";
        for (int level = 0; level < 5; ++level) {
            folder += "/Level" + std::to_string(level);
            ::mkdir(folder.c_str(), 0755);
            for (int i = 1; i < entries; ++i) {
                const int fd = ::open((folder + "/Other" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0) ::close(fd);
            }
        }
        const int fd = ::open((folder + "/Target.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
    ~CaseWorld() {
        if (!root_.empty()) ::nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    void enter() const { ::setenv("KOVA_SIM_ROOT", root_.c_str(), 1); }

private:
    std::string root_;
};

CaseWorld& worldOf(int entries) {
    static std::map<int, std::unique_ptr<CaseWorld>> worlds;  // removed at exit
    auto& world = worlds[entries];
    if (!world) world = std::make_unique<CaseWorld>(entries);
    world->enter();
    return *world;
}

void open(benchmark::State& state, const char16_t* path) {
    worldOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            state.SkipWithError("the file did not open");
            return;
        }
        CloseHandle(file);
    }
}

void BM_OpenExactSpelling(benchmark::State& state) {
    open(state, u"C:\\Level0\\Level1\\Level2\\Level3\\Level4\\Target.txt");
}
void BM_OpenOtherCase(benchmark::State& state) {
    open(state, u"C:\\LEVEL0\\LEVEL1\\LEVEL2\\LEVEL3\\LEVEL4\\TARGET.TXT");
}
BENCHMARK(BM_OpenExactSpelling)->Arg(10)->Arg(10000);
BENCHMARK(BM_OpenOtherCase)->Arg(10)->Arg(10000);

}  // namespace
}  // namespace kova::platform
