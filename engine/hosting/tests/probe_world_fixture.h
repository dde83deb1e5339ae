// The world the probe tests run in: the development engine installed, a temp folder, the
// project's misbehaving VST3 and CLAP modules copied in, and what tells that a probe left
// nothing behind.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/hosting/scan/plugin_probe.h"
#include "engine/hosting/scan/probe_child_hook.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/processes/job_object.h"
#include "kova/platform/processes/process.h"
#include "tests/support/installed_engine.h"
#include "tests/support/misbehaving_clap_module.h"
#include "tests/support/sim_world.h"
#include "tests/support/test_vst3_module.h"

namespace kova::test {

namespace tv = sim::test_vst3;
namespace mc = sim::misbehaving_clap;
namespace mb = sim::misbehaving;

inline constexpr const char* kTempDir = "C:\\Users\\user\\AppData\\Local\\Temp";
inline constexpr std::uint64_t kHangBudgetMs = 1500;

inline bool jobsHaveAMemoryLimit() {
    platform::HANDLE job = platform::CreateJobObjectW(nullptr, nullptr);
    const bool degraded = platform::isDegradedJob(job);
    platform::CloseHandle(job);
    return !degraded;
}

// Killed with the job: gone, or a zombie waiting for whoever inherited it.
inline bool processIsGone(std::uint32_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Live processes running the program at `hostPath`.
inline int processesRunning(const std::string& hostPath) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::error_code linkError;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        if (!linkError && exe == std::filesystem::path(hostPath)) ++count;
    }
    return count;
}

// This process's job cgroups that are still there.
inline int jobCgroupsLeft() {
    const std::string self = readFile("/proc/self/cgroup");
    const std::size_t at = self.find(":memory:");
    if (at == std::string::npos) return 0;
    const std::size_t end = self.find('\n', at);
    const std::string dir = "/sys/fs/cgroup/memory" + self.substr(at + 8, end - at - 8);
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().filename().string().rfind("kova-job-" + std::to_string(::getpid()) + "-", 0) == 0) ++count;
    return count;
}

inline std::string describe(const ModuleProbeResult& r) {
    return "outcome " + std::to_string(static_cast<int>(r.outcome)) + ", exit code " + std::to_string(r.exitCode);
}

class ProbeWorldTest : public SimWorldTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(vst3.ok());
        ASSERT_TRUE(clap.ok());
        engineHostPath = installEngine(world, devEngine());
        std::filesystem::create_directories(world.hostPath(kTempDir));
        ASSERT_TRUE(platform::SetEnvironmentVariableW(u"TEMP", u"C:\\Users\\user\\AppData\\Local\\Temp"));
        settings.program = u"C:\\Program Files\\KOVA\\engine\\kova_engine";
    }
    void TearDown() override {
        platform::SetEnvironmentVariableW(u"TEMP", nullptr);
        platform::SetEnvironmentVariableW(kProbeChildHookExitVariable, nullptr);
        platform::SetEnvironmentVariableW(kProbeChildHookImageVariable, nullptr);
    }
    std::vector<std::string> tempFiles() const { return listDir(world.hostPath(kTempDir)); }
    ModuleProbeResult probe(const std::string& format, const std::string& path) {
        return probePluginModule(format, path, nullptr, settings);
    }

    TestVst3Module vst3{world};
    MisbehavingClapModule clap{world};
    ProbeRunSettings settings;
    std::string engineHostPath;
};

// The outcome and exit code a probe is to give.
struct Verdict {
    ProbeOutcome outcome;
    std::uint32_t exitCode;
};

}  // namespace kova::test
