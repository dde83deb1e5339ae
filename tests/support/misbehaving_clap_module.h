// The project's misbehaving CLAP module (sim/plugins) copied into a world, with its control
// block mapped here so that a test can choose its act and class list and read its counters.
#pragma once

#include <string>

#include "sim/plugins/probe_misbehaving/clap_control.h"
#include "tests/support/sim_world.h"

namespace kova::test {

class MisbehavingClapModule {
public:
    // Copies the module into the world's CLAP folder and points it (through the environment
    // of this process and its children) at a fresh control block.
    explicit MisbehavingClapModule(const SimWorld& world);
    ~MisbehavingClapModule();
    MisbehavingClapModule(const MisbehavingClapModule&) = delete;
    MisbehavingClapModule& operator=(const MisbehavingClapModule&) = delete;

    bool ok() const { return control_ != nullptr; }
    const std::string& path() const { return path_; }  // its drive path
    void actAt(sim::misbehaving_clap::Site site, sim::misbehaving::Act act);
    void list(sim::misbehaving_clap::Listing listing);
    std::uint32_t calls(sim::misbehaving_clap::Site site) const;
    const sim::misbehaving::ActReport& report() const { return control_->report; }

private:
    std::string path_;
    std::string controlFile_;
    sim::misbehaving_clap::Control* control_ = nullptr;
};

}  // namespace kova::test
