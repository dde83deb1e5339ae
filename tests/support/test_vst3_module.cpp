/*
 * Places the built VST3 test bundle in a world and talks to it through a control block in a shared
 * file mapping, found by way of an environment variable. Construction has to come before the
 * module looks that variable up, and ok() must hold before the switches or counters are used,
 * since they dereference the mapping directly. Phase and class index select the array slots and
 * are not range-checked.
 */
#include "tests/support/test_vst3_module.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tests/support/build_paths.h"
#include "tests/support/zam_plugins.h"

namespace kova::test {

namespace fs = std::filesystem;
namespace tv = sim::test_vst3;

TestVst3Module::TestVst3Module(const SimWorld& world) {
    const fs::path bundle = fs::path(buildTreeDir()) / "sim/plugins" / tv::kBundleName;
    const fs::path target = fs::path(world.hostPath(kWorldVst3Dir)) / tv::kBundleName;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // A second module in one world finds the bundle there already.
    fs::copy(bundle, target, fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
    if (ec) return;
    path_ = std::string(kWorldVst3Dir) + "\\" + tv::kBundleName;
    controlFile_ = world.root() + "/test_vst3_control";
    const int fd = ::open(controlFile_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    // The file name is fixed per world, so a second object in that world truncates and regrows the
    // same file, which also zeroes the block the first one has mapped.
    if (::ftruncate(fd, sizeof(tv::Control)) == 0) {
        void* p = ::mmap(nullptr, sizeof(tv::Control), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) control_ = static_cast<tv::Control*>(p);
    }
    ::close(fd);
    ::setenv(tv::kControlEnv, controlFile_.c_str(), 1);
}

TestVst3Module::~TestVst3Module() {
    // A module still loaded keeps its own mapping of the block.
    if (control_ != nullptr) ::munmap(control_, sizeof(tv::Control));
    ::unsetenv(tv::kControlEnv);
}

void TestVst3Module::failIn(tv::Phase phase, tv::Fault fault, std::uint32_t classIndex, std::uint32_t fromCall) {
    tv::PhaseSwitch& s = control_->switches[phase];
    s.classIndex = classIndex;
    s.fromCall = fromCall;
    // Stored last: a reader that atomically loads the new fault value also sees the class and
    // starting call written above it.
    __atomic_store_n(&s.fault, static_cast<std::uint32_t>(fault), __ATOMIC_SEQ_CST);
}

std::uint32_t TestVst3Module::calls(tv::Phase phase, std::uint32_t classIndex) const {
    return __atomic_load_n(&control_->calls[phase][classIndex], __ATOMIC_SEQ_CST);
}

std::uint32_t TestVst3Module::destroyed(std::uint32_t classIndex) const {
    return __atomic_load_n(&control_->destroyed[classIndex], __ATOMIC_SEQ_CST);
}

std::uint32_t TestVst3Module::moduleLoads() const { return __atomic_load_n(&control_->moduleLoads, __ATOMIC_SEQ_CST); }

}  // namespace kova::test
