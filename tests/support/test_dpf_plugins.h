// The project's DPF test plug-ins (sim/plugins/dpf) copied into a world, with their control
// block mapped here so that a test can switch their faults and read their call records.
#pragma once

#include <string>

#include "sim/plugins/dpf/dpf_control.h"
#include "tests/support/sim_world.h"

namespace kova::test {

class TestDpfPlugins {
public:
    // Copies the VST3 bundles and CLAP files into the world's plug-in folders and points the
    // plug-ins (through the environment of this process and its children) at a fresh block.
    explicit TestDpfPlugins(const SimWorld& world);
    ~TestDpfPlugins();
    TestDpfPlugins(const TestDpfPlugins&) = delete;
    TestDpfPlugins& operator=(const TestDpfPlugins&) = delete;

    bool ok() const { return control_ != nullptr; }
    // Drive paths of the class's VST3 bundle and CLAP file.
    std::string vst3Path(sim::test_dpf::ClassIndex cls) const;
    std::string clapPath(sim::test_dpf::ClassIndex cls) const;
    sim::test_dpf::Control& control() { return *control_; }
    void crashIn(sim::test_dpf::ClassIndex cls, sim::test_dpf::CrashIn where);
    sim::test_dpf::CallRecord record(sim::test_dpf::ClassIndex cls, sim::test_dpf::CallKind kind) const;

private:
    std::string controlFile_;
    sim::test_dpf::Control* control_ = nullptr;
};

}  // namespace kova::test
