// The project's misbehaving VST3 test module (sim/plugins) copied into a world, with its
// control block mapped here so that a test can set its fault switches and read its counters.
#pragma once

#include <string>

#include "sim/plugins/test_vst3/test_vst3_control.h"
#include "tests/support/sim_world.h"

namespace kova::test {

class TestVst3Module {
public:
    // Copies the bundle into the world's VST3 folder and points the module (through the
    // environment of this process and its children) at a fresh control block.
    explicit TestVst3Module(const SimWorld& world);
    ~TestVst3Module();
    TestVst3Module(const TestVst3Module&) = delete;
    TestVst3Module& operator=(const TestVst3Module&) = delete;

    bool ok() const { return control_ != nullptr; }
    const std::string& path() const { return path_; }  // its drive path
    sim::test_vst3::Control& control() { return *control_; }
    // From the `fromCall`-th call of `phase` on the class, that call faults.
    void failIn(sim::test_vst3::Phase phase, sim::test_vst3::Fault fault, std::uint32_t classIndex,
                std::uint32_t fromCall = 1);
    std::uint32_t calls(sim::test_vst3::Phase phase, std::uint32_t classIndex) const;
    std::uint32_t destroyed(std::uint32_t classIndex) const;
    std::uint32_t moduleLoads() const;

private:
    std::string path_;
    std::string controlFile_;
    sim::test_vst3::Control* control_ = nullptr;
};

}  // namespace kova::test
