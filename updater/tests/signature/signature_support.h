// A world whose trust store holds the test PKI's roots, with the signed fixtures of the build
// tree copied into it, and the update helper's log read back line by line.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kova/platform/text.h"
#include "tests/support/bounded_command.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"
#include "updater/log/updater_log.h"

namespace kova::updater::signature_test {

inline std::string pkiDir() { return test::buildTreeDir() + "/sim/pki"; }
inline std::string fixture(const std::string& variant, const std::string& name) {
    return pkiDir() + "/fixtures/" + variant + "/" + name;
}

// An outside tool's output (openssl, osslsigncode, the package builder), bounded so that a hung
// tool fails the test rather than holding it; sanitized builds of the tools are slow.
inline std::string run(const std::string& command, int* status = nullptr) {
    const test::BoundedRun result = test::runBounded(command, 300);
    if (status) *status = result.timedOut ? -1 : result.exitCode;
    return result.output;
}

// The stand-in program app_stub signed by `signer` of the test PKI, installed at a Windows path
// of the world; its host path, empty when the signing failed.
inline std::string installSignedStub(const test::SimWorld& world, const std::string& windowsPath,
                                     const std::string& signer = "release") {
    const std::string host = world.hostPath(windowsPath);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    const std::string key = pkiDir() + "/signing/" + signer;
    int status = -1;
    run(test::sourceTreeDir() + "/sim/pki/sign_elf.sh " + test::simTool("app_stub") + " '" + host + "' " + key +
            ".pem " + key + ".key",
        &status);
    return status == 0 ? host : std::string();
}

// The certificate's SHA-256 as the openssl program computes it, upper case.
inline std::string certDigest(const std::string& name) {
    std::string hex = run("openssl x509 -in " + pkiDir() + "/signing/" + name +
                          ".pem -outform DER | openssl dgst -sha256 -r | cut -c1-64");
    hex = hex.substr(0, 64);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// What osslsigncode makes of a PE file against the test PKI's roots.
inline bool osslsigncodeAccepts(const std::string& hostPath) {
    int status = -1;
    run("osslsigncode verify -CAfile " + pkiDir() + "/signing-roots.pem -in '" + hostPath + "' >/dev/null 2>&1",
        &status);
    return status == 0;
}

class SignatureWorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(world.root() + "/trust");
        std::filesystem::copy_file(pkiDir() + "/signing-roots.pem", world.root() + "/trust/roots.pem");
        std::filesystem::create_directories(world.hostPath("C:\\pkg"));
        openUserLog();
    }
    void TearDown() override { closeLog(); }

    // Copies a build-tree file to a Windows path of the world; returns the host path.
    std::string place(const std::string& source, const std::string& windowsPath) {
        const std::string host = world.hostPath(windowsPath);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::filesystem::copy_file(source, host, std::filesystem::copy_options::overwrite_existing);
        return host;
    }

    // The helper's log messages, without their time prefix.
    std::vector<std::string> messages() const {
        const std::string path = world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA\\updater.log");
        std::vector<std::string> out;
        if (!test::fileExists(path)) return out;
        std::istringstream in(test::readFile(path));
        for (std::string line; std::getline(in, line);) out.push_back(line.size() >= 26 ? line.substr(26) : line);
        return out;
    }

    test::SimWorld world;
};

}  // namespace kova::updater::signature_test
