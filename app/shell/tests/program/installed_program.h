// KOVA.exe installed in a stand-in world with the test page as its `ui` folder, started as
// the user starts it, on the managed desktop.
#pragma once

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kova/build_settings.h"
#include "managed_desktop.h"
#include "tests/support/build_paths.h"
#include "tests/support/installed_engine.h"
#include "tests/support/sim_world.h"
#include "tests/support/steam_world.h"
#include "tests/support/store_install.h"

namespace kova::test {

class InstalledProgram {
public:
    explicit InstalledProgram(SimWorld& world, const std::string& pageFolder = "sim/ui_testpage")
        : world_(world), pageFolder_(pageFolder) {
        program_ = installPath(world, "KOVA.exe");
        std::filesystem::create_directories(std::filesystem::path(program_).parent_path());
        std::filesystem::copy_file(buildTreeDir() + "/bin/app/KOVA.exe", program_);
        std::filesystem::copy(sourceTreeDir() + "/" + pageFolder, installPath(world, "ui"),
                              std::filesystem::copy_options::recursive);
    }

    ChildOptions options() const {
        ChildOptions o;
        o.env["DISPLAY"] = std::getenv("DISPLAY");
        o.timeoutMs = 120000;
        return o;
    }
    std::unique_ptr<Child> start(const std::vector<std::string>& args = {}) const {
        return std::make_unique<Child>(world_, program_, args, options());
    }
    ChildResult runToEnd(const std::vector<std::string>& args = {}) const {
        auto o = options();
        o.timeoutMs = 30000;
        return runChild(world_, program_, args, o);
    }

    // The real engine where KOVA starts it from.
    void installEngine() const {
        std::filesystem::create_directories(installPath(world_, "engine"));
        std::filesystem::copy_file(productEngine(), installPath(world_, "engine\\kova_engine.exe"));
    }
    // The engines KOVA started in this world, by process id.
    std::vector<int> runningEngines() const {
        const std::string engine = installPath(world_, "engine\\kova_engine.exe");
        std::vector<int> pids;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path() / "exe", error).string() != engine) continue;
            const std::string environment = readFile((entry.path() / "environ").string());
            if (environment.find("KOVA_SIM_ROOT=" + world_.root() + std::string(1, '\0')) == std::string::npos) continue;
            pids.push_back(std::stoi(entry.path().filename().string()));
        }
        return pids;
    }
    // Ends the engines KOVA started in this world: they outlive it by design.
    void stopEngines() const {
        for (int pid : runningEngines()) ::kill(pid, SIGKILL);
    }

    std::string appLog() const {
        static const std::string path = std::string(SimWorld::kLocalAppData).append("\\KOVA\\app.log");
        return readFile(world_.hostPath(path));
    }
    std::string notices() const { return readFile(world_.root() + "/log/notices.log"); }
    // From now on the program started is the store's copy: KOVA.exe in the store library named
    // by its app manifest, versioned and signed by the maker, with the page, the bridge and the
    // SDK beside it (made once). With `clientRunning` the stand-in store client runs (as this
    // process) for the store's application; without, it does not run.
    void useStoreCopy(bool clientRunning) {
        if (storeProgram_.empty()) {
            StoreInstall install(world_);
            ASSERT_TRUE(install.installAll(buildTreeDir() + "/bin/app/KOVA.exe"));
            install.installManifest(kova::build::steamAppId);
            std::filesystem::copy(sourceTreeDir() + "/" + pageFolder_, install.hostPath("ui"),
                                  std::filesystem::copy_options::recursive |
                                      std::filesystem::copy_options::overwrite_existing);
            storeProgram_ = install.hostPath("KOVA.exe");
        }
        SteamWorld steam(world_);
        steam.setRunning(clientRunning);
        if (clientRunning)
            steam.setState("{\"appId\":" + std::to_string(kova::build::steamAppId) + ",\"steamId\":" +
                           std::to_string(steamIndividual(11)) + "}");
        program_ = storeProgram_;
    }
    // The standalone copy in the installation folder again.
    void useStandaloneCopy() { program_ = installPath(world_, "KOVA.exe"); }
    const std::string& path() const { return program_; }

private:
    SimWorld& world_;
    std::string pageFolder_;
    std::string program_;
    std::string storeProgram_;
};

// Installation 1.0.0.0 from the installer stand-in (with its broker task), then this build's
// KOVA.exe and the test page over the stub it installed.
inline bool installReleaseWithThisProgram(SimWorld& world) {
    ChildOptions o;
    o.timeoutMs = 120000;
    const ChildResult installed = runChild(world, simTool("installer"), {"install", "1.0.0.0"}, o);
    EXPECT_EQ(installed.exitCode, 0u) << installed.out;
    if (installed.exitCode != 0) return false;
    std::filesystem::copy_file(buildTreeDir() + "/bin/app/KOVA.exe", installPath(world, "KOVA.exe"),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove_all(installPath(world, "ui"));
    std::filesystem::copy(sourceTreeDir() + "/sim/ui_testpage", installPath(world, "ui"),
                          std::filesystem::copy_options::recursive);
    return true;
}

inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Polls `condition` every 20 ms without a message loop of its own.
template <typename Condition>
bool waitUntil(Condition condition, int timeoutMs = 60000) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (condition()) return true;
        ::usleep(20000);
    }
    return condition();
}

}  // namespace kova::test
