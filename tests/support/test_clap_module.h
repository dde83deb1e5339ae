// The project's misbehaving CLAP test module (sim/plugins) copied into a world under a name
// of the test's choosing, with its control block mapped here. Each copy is a module of its
// own (its own entry and counters), so faulted entries of one test never reach another.
// Set the switches before the module is first loaded: some are read when it loads.
#pragma once

#include <string>
#include <vector>

#include "sim/plugins/test_clap/test_clap_control.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_dpf_plugins.h"  // kWorldClapDir

namespace kova::test {

class TestClapModule {
public:
    // `variant` "KovaTestClap" or "KovaTestClapNoEntry".
    TestClapModule(const SimWorld& world, const std::string& name, const std::string& variant = "KovaTestClap");
    ~TestClapModule();
    TestClapModule(const TestClapModule&) = delete;
    TestClapModule& operator=(const TestClapModule&) = delete;

    bool ok() const { return control_ != nullptr; }
    const std::string& path() const { return path_; }  // its drive path
    kova_tc_control& control() { return *control_; }
    std::uint32_t calls(kova_tc_call call) const;
    int threadOf(kova_tc_call call) const;
    void crashIn(kova_tc_call call, std::uint32_t fromCall = 1);
    // Plug-in instances created and not yet destroyed.
    int liveInstances() const;
    // Holds create_plugin (or on_main_thread) until let go; a call waiting there has been counted.
    void holdCreate(bool hold);
    void holdMainThread(bool hold);
    // Whether this copy is mapped in the process now.
    bool loaded() const;

private:
    std::string path_;
    std::string hostFile_;
    kova_tc_control* control_ = nullptr;
};

// Debian's zam-plugins CLAP modules ("ZamComp.clap", ...), and copies into the world's CLAP folder.
constexpr const char* kSystemClapDir = "/usr/lib/clap";
std::vector<std::string> zamClapModules();
std::string copyZamClap(const SimWorld& world, const std::string& name);

}  // namespace kova::test
