// Killing the world's device-node helper alone (SIGKILL) while its caller runs: at one of its
// own hold points, once its bind is handed to the world's PnP manager, or a while after it
// started; and the product's root node as the device world has it afterwards.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kova/platform/devices/device_world.h"
#include "tests/support/eventually.h"
#include "tests/support/sim_world.h"

namespace kova::test {

struct HelperKill {
    const char* name;
    const char* holdAt;  // the helper's own point (KOVA_TEST_HOLD_AT), or empty
    bool duringBind;     // once its bind is handed over
    int delayMs;         // else this long after it started
};

inline void PrintTo(const HelperKill& kill, std::ostream* out) { *out << kill.name; }

// The helper's points, the bind, and three delays up to `maxDelayMs` from a fixed seed,
// so that a failing row can be run again.
inline std::vector<HelperKill> helperKills(unsigned seed, int maxDelayMs) {
    std::vector<HelperKill> rows = {
        {"AfterTheState", "install-after-state", false, 0},
        {"Quiesced", "install-quiesced", false, 0},
        {"Bound", "install-bound", false, 0},
        {"WhileWindowsBinds", "", true, 0},
    };
    static const char* const names[] = {"Random1", "Random2", "Random3"};
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay(0, maxDelayMs);
    for (const char* name : names) rows.push_back({name, "", false, delay(random)});
    return rows;
}

// The pid of the world's first running kova_devnode.exe, or 0.
inline int worldHelperPid(const SimWorld& world) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const std::string exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (!error && exe.rfind(world.root(), 0) == 0 && exe.find("kova_devnode.exe") != std::string::npos)
            return std::stoi(name);
    }
    return 0;
}

// True once the PnP manager has accepted a change it has not finished.
inline bool changeHandedOver(const SimWorld& world) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(world.root() + "/pnp/requests", error)) {
        if (entry.path().extension() == ".req") return true;
    }
    return false;
}

inline std::string holdMarker(const SimWorld& world, const HelperKill& kill) {
    return world.hostPath(std::string("C:\\Windows\\Temp\\kova-devnode-held-") + kill.holdAt);
}

// Waits for the helper and kills it at the row's moment; false when it never got there. Later
// helpers of the caller holding at the same point are let go while `callerRuns`.
inline bool killHelper(const SimWorld& world, const HelperKill& kill, const std::function<bool()>& callerRuns) {
    int pid = 0;
    bool reached = eventually([&] { return (pid = worldHelperPid(world)) != 0; }, 30000);
    const std::string held = holdMarker(world, kill);
    if (reached && *kill.holdAt) {
        reached = eventually([&] { return std::filesystem::exists(held); }, 30000);
    } else if (reached && kill.duringBind) {
        reached = eventually([&] { return changeHandedOver(world); }, 30000);
    } else if (reached) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kill.delayMs));
    }
    if (reached) ::kill(pid, SIGKILL);
    while (callerRuns()) {
        if (*kill.holdAt) std::filesystem::remove(held);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::filesystem::remove(held);
    return reached;
}

// The present node of the product's hardware id (empty when there is none).
inline platform::pnp::DeviceNode productRoot() {
    std::vector<platform::pnp::DeviceNode> nodes;
    if (!platform::pnp::readDevices(nodes)) return {};
    for (const platform::pnp::DeviceNode& node : nodes) {
        if (node.present && !node.hardwareIds.empty() && node.hardwareIds[0] == u"Root\\KovaAudio") return node;
    }
    return {};
}

}  // namespace kova::test
