/*
 * Places CLAP modules in a test's world and steers a test module through a block of shared memory.
 * The constructor copies the module and maps a control file beside it; the counters and switches
 * are then plain atomic reads and writes on that mapping, with no call into the module. They use
 * control_ without a check, so they need a construction in which the copy and the mapping
 * succeeded.
 */
#include "tests/support/test_clap_module.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "tests/support/build_paths.h"

namespace kova::test {

namespace fs = std::filesystem;

TestClapModule::TestClapModule(const SimWorld& world, const std::string& name, const std::string& variant) {
    const fs::path source = fs::path(buildTreeDir()) / "sim/plugins" / (variant + ".clap");
    path_ = std::string(kWorldClapDir) + "\\" + name + ".clap";
    hostFile_ = world.hostPath(path_);
    std::error_code ec;
    fs::create_directories(fs::path(hostFile_).parent_path(), ec);
    fs::copy_file(source, hostFile_, fs::copy_options::overwrite_existing, ec);
    if (ec) return;
    const std::string controlFile = hostFile_ + KOVA_TC_CONTROL_SUFFIX;
    // Truncating to nothing and then extending fills the block with zeros, so counts and switches
    // left by an earlier file of that name don't carry over.
    const int fd = ::open(controlFile.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    if (::ftruncate(fd, sizeof(kova_tc_control)) == 0) {
        // MAP_SHARED makes stores here visible to other mappings of the file; the mapping outlives
        // the descriptor closed below.
        void* p = ::mmap(nullptr, sizeof(kova_tc_control), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) control_ = static_cast<kova_tc_control*>(p);
    }
    ::close(fd);
}

TestClapModule::~TestClapModule() {
    // A module still loaded keeps its own mapping of the block.
    if (control_ != nullptr) ::munmap(control_, sizeof(kova_tc_control));
}

std::uint32_t TestClapModule::calls(kova_tc_call call) const {
    return __atomic_load_n(&control_->calls[call], __ATOMIC_SEQ_CST);
}

int TestClapModule::threadOf(kova_tc_call call) const {
    return __atomic_load_n(&control_->threads[call], __ATOMIC_SEQ_CST);
}

void TestClapModule::crashIn(kova_tc_call call, std::uint32_t fromCall) {
    __atomic_store_n(&control_->crash[call], fromCall, __ATOMIC_SEQ_CST);
}

int TestClapModule::liveInstances() const { return __atomic_load_n(&control_->liveInstances, __ATOMIC_SEQ_CST); }

void TestClapModule::holdCreate(bool hold) { __atomic_store_n(&control_->holdCreate, hold ? 1u : 0u, __ATOMIC_SEQ_CST); }

void TestClapModule::holdMainThread(bool hold) {
    __atomic_store_n(&control_->holdMainThread, hold ? 1u : 0u, __ATOMIC_SEQ_CST);
}

// Looks only at this process. The maps list resolved paths, hence the canonical form. The control
// file's path begins with the module's own and is mapped by this object, so without the suffix
// test its line would count as a loaded module.
bool TestClapModule::loaded() const {
    std::ifstream maps("/proc/self/maps");
    const std::string canonical = fs::weakly_canonical(hostFile_).string();
    std::string line;
    while (std::getline(maps, line))
        if (line.find(canonical) != std::string::npos && line.find(KOVA_TC_CONTROL_SUFFIX) == std::string::npos)
            return true;
    return false;
}

std::vector<std::string> zamClapModules() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that can't be opened gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(kSystemClapDir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("Za", 0) == 0 && e.path().extension() == ".clap") names.push_back(name);
    }
    // Directory order is unspecified; sorting keeps the list stable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

std::string copyZamClap(const SimWorld& world, const std::string& name) {
    const std::string drivePath = std::string(kWorldClapDir) + "\\" + name;
    const std::string target = world.hostPath(drivePath);
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    fs::copy_file(fs::path(kSystemClapDir) / name, target, fs::copy_options::overwrite_existing, ec);
    // copy_file sets the code anew, so the copy alone decides. Success returns the drive path, not
    // the host path.
    return ec ? std::string() : drivePath;
}

}  // namespace kova::test
