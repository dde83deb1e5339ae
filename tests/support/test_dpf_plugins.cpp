/*
 * Installs built plug-ins into a world's VST3 and CLAP folders and shares one control block with
 * them through a mapped file, whose path is published in an environment variable. Construct the
 * object before a plug-in reads that variable, and check ok() first: the switch and record methods
 * dereference the block unconditionally. Faults go out and call counts come back as atomic
 * accesses to the same shared pages.
 */
#include "tests/support/test_dpf_plugins.h"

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
namespace td = sim::test_dpf;

namespace {

const char* bundleName(td::ClassIndex cls) {
    switch (cls) {
    case td::kEffect: return td::kEffectBundle;
    case td::kSineStereo: return td::kSineStereoBundle;
    default: return td::kSineMonoBundle;
    }
}

}  // namespace

TestDpfPlugins::TestDpfPlugins(const SimWorld& world) {
    const fs::path built = fs::path(buildTreeDir()) / "sim/plugins";
    const fs::path vst3Dir = world.hostPath(kWorldVst3Dir);
    const fs::path clapDir = world.hostPath(kWorldClapDir);
    std::error_code ec;
    fs::create_directories(vst3Dir, ec);
    fs::create_directories(clapDir, ec);
    for (td::ClassIndex cls : {td::kEffect, td::kSineStereo, td::kSineMono}) {
        const std::string name = bundleName(cls);
        fs::copy(built / (name + ".vst3"), vst3Dir / (name + ".vst3"), fs::copy_options::recursive, ec);
        // The CLAP copy below has no option for an existing target, so a second object in the same
        // world stops there with an error; ok() then stays false and the environment is left
        // alone.
        if (ec) return;
        fs::copy(built / (name + ".clap"), clapDir / (name + ".clap"), ec);
        if (ec) return;
    }
    controlFile_ = world.root() + "/test_dpf_control";
    const int fd = ::open(controlFile_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    // Growing the truncated file fills it with zeros, so switches and counters start at 0. The
    // mapping outlives the descriptor closed below.
    if (::ftruncate(fd, sizeof(td::Control)) == 0) {
        void* p = ::mmap(nullptr, sizeof(td::Control), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) control_ = static_cast<td::Control*>(p);
    }
    ::close(fd);
    ::setenv(td::kControlEnv, controlFile_.c_str(), 1);
}

TestDpfPlugins::~TestDpfPlugins() {
    // A plug-in still loaded keeps its own mapping of the block.
    if (control_ != nullptr) ::munmap(control_, sizeof(td::Control));
    ::unsetenv(td::kControlEnv);
}

std::string TestDpfPlugins::vst3Path(td::ClassIndex cls) const {
    return std::string(kWorldVst3Dir) + "\\" + bundleName(cls) + ".vst3";
}

std::string TestDpfPlugins::clapPath(td::ClassIndex cls) const {
    return std::string(kWorldClapDir) + "\\" + bundleName(cls) + ".clap";
}

void TestDpfPlugins::crashIn(td::ClassIndex cls, td::CrashIn where) {
    __atomic_store_n(&control_->crashIn[cls], static_cast<std::uint32_t>(where), __ATOMIC_SEQ_CST);
}

// Each field is loaded atomically but separately, so a call running meanwhile can show up in one
// field and not yet in another.
td::CallRecord TestDpfPlugins::record(td::ClassIndex cls, td::CallKind kind) const {
    td::CallRecord r;
    const td::CallRecord& live = control_->record[cls][kind];
    r.calls = __atomic_load_n(&live.calls, __ATOMIC_SEQ_CST);
    r.firstThread = __atomic_load_n(&live.firstThread, __ATOMIC_SEQ_CST);
    r.otherThreadCalls = __atomic_load_n(&live.otherThreadCalls, __ATOMIC_SEQ_CST);
    return r;
}

}  // namespace kova::test
