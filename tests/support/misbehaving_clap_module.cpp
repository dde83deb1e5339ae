/*
 * Installs the module in a world and steers it through a small file mapped into memory, whose name
 * travels in an environment variable. Writes through the shared mapping are visible to any process
 * that maps the same file, and its counters are read back the same way. A failed setup step leaves
 * the mapping null, so ok() must hold before the control and counter calls are used.
 */
#include "tests/support/misbehaving_clap_module.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tests/support/build_paths.h"

namespace kova::test {

namespace fs = std::filesystem;
namespace mc = sim::misbehaving_clap;

MisbehavingClapModule::MisbehavingClapModule(const SimWorld& world) {
    const fs::path source = fs::path(buildTreeDir()) / "sim/plugins" / mc::kFileName;
    const fs::path target = fs::path(world.hostPath(kWorldClapDir)) / mc::kFileName;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return;
    // The world's own drive path is kept here, while the copy above needed the host path.
    path_ = std::string(kWorldClapDir) + "\\" + mc::kFileName;
    controlFile_ = world.root() + "/misbehaving_clap_control";
    const int fd = ::open(controlFile_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    // The file was just emptied; growing it gives a zeroed block, and touching a mapped page
    // beyond the file's end would raise SIGBUS. The mapping outlives the descriptor closed below.
    if (::ftruncate(fd, sizeof(mc::Control)) == 0) {
        void* p = ::mmap(nullptr, sizeof(mc::Control), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) control_ = static_cast<mc::Control*>(p);
    }
    ::close(fd);
    ::setenv(mc::kControlEnv, controlFile_.c_str(), 1);
}

MisbehavingClapModule::~MisbehavingClapModule() {
    if (control_ != nullptr) ::munmap(control_, sizeof(mc::Control));
    ::unsetenv(mc::kControlEnv);
}

void MisbehavingClapModule::actAt(mc::Site site, sim::misbehaving::Act act) {
    // The site goes first, so a reader that sees the new act also finds its site.
    __atomic_store_n(&control_->site, static_cast<std::uint32_t>(site), __ATOMIC_SEQ_CST);
    __atomic_store_n(&control_->act, static_cast<std::uint32_t>(act), __ATOMIC_SEQ_CST);
}

void MisbehavingClapModule::list(mc::Listing listing) {
    __atomic_store_n(&control_->listing, static_cast<std::uint32_t>(listing), __ATOMIC_SEQ_CST);
}

std::uint32_t MisbehavingClapModule::calls(mc::Site site) const {
    return __atomic_load_n(&control_->calls[site], __ATOMIC_SEQ_CST);
}

}  // namespace kova::test
