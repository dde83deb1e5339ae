// The store's depot as the store client lays it out, and staged driver packages of the two test
// builds: B1 (26.8.9.3, build 26080903) and B2 (26.8.10.5, build 26081005). The device-node
// helper in a package is the real one or the scripted stand-in, signed by the release signer
// unless a row says otherwise.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "steam_setup/tests/store_fixtures.h"
#include "steam_setup/tests/store_package.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace kova::steam_setup::store_depot {

using namespace store_fixtures;

inline constexpr const char* kDepot = "C:\\Program Files (x86)\\Steam\\steamapps\\common\\KOVA";
inline constexpr const char* kStagingRoot = "C:\\Program Files\\KOVA Steam Driver";
inline constexpr const char* kProductFolder = "C:\\Program Files\\KOVA";

struct Build {
    const char* version;
    const char* date;
    std::uint32_t number;
};
inline constexpr Build kB1{"26.8.9.3", "02/20/2026", 26080903};
inline constexpr Build kB2{"26.8.10.5", "03/14/2026", 26081005};

enum class Helper { StandIn, Real };

inline std::string helperSource(Helper helper) {
    return helper == Helper::Real ? test::buildTreeDir() + "/bin/kova_devnode" : test::simTool("devnode_standin");
}

// Signs `source` into `hostPath` with the named certificate of the store PKI.
inline bool signProgram(const std::string& source, const std::string& hostPath, const std::string& signer) {
    const std::string cert = certificate(signer);
    const std::string key = cert.substr(0, cert.size() - 4) + ".key";
    int status = -1;
    run(test::sourceTreeDir() + "/sim/pki/sign_elf.sh '" + source + "' '" + hostPath + "' '" + cert + "' '" + key + "'",
        &status);
    return status == 0;
}

// A whole five-file package of the build in the world's folder (created protected).
inline void buildPackage(const test::SimWorld& world, const std::string& windowsFolder, const Build& build,
                         Helper helper = Helper::StandIn, const std::string& helperSigner = "maker-pinned",
                         const std::function<void(std::string&)>& editInf = {}) {
    std::filesystem::create_directories(std::filesystem::path(world.hostPath(windowsFolder)).parent_path());
    store_package::Package package(world, windowsFolder);
    package.editInf = editInf;
    package.build(std::string(build.date) + "," + build.version, std::string("sys/whcp-") + build.version + ".sys", "cat/whcp.cat", "maker-pinned",
                  [&](nlohmann::json& metadata) {
                      metadata["releaseVersion"] = build.version;
                      metadata["inf"] = {{"date", build.date}, {"version", build.version}};
                  });
    ASSERT_TRUE(signProgram(helperSource(helper), package.host("kova_devnode.exe"), helperSigner));
}

// The staging root's folder of the build.
inline std::string buildFolder(const Build& build) { return std::string(kStagingRoot) + "\\" + std::to_string(build.number); }

// The depot with the engine and the driver package of the build.
inline void buildDepot(const test::SimWorld& world, const Build& build, Helper helper = Helper::StandIn,
                       const std::function<void(std::string&)>& editInf = {}) {
    place(world, storeFixture("engine/kova_engine.exe"), std::string(kDepot) + "\\engine\\kova_engine.exe");
    place(world, storeFixture("engine/onnxruntime.dll"), std::string(kDepot) + "\\engine\\onnxruntime.dll");
    const std::string driver = std::string(kDepot) + "\\driver";
    std::filesystem::remove_all(world.hostPath(driver));
    // The package builder makes the staging root; a fresh machine has none.
    const bool staged = std::filesystem::exists(world.hostPath(kStagingRoot));
    buildPackage(world, driver, build, helper, "maker-pinned", editInf);
    if (!staged) std::filesystem::remove(world.hostPath(kStagingRoot));
}

}  // namespace kova::steam_setup::store_depot
