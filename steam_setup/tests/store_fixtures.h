// The store setup's signed fixtures of the test PKI, placed into a world whose trust store
// holds the test roots, and the certificate digests and osslsigncode's opinion beside them.
#pragma once

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/bounded_command.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace kova::steam_setup::store_fixtures {

inline std::string pkiDir() { return test::buildTreeDir() + "/sim/pki"; }
inline std::string storeFixture(const std::string& name) { return pkiDir() + "/store/fixtures/" + name; }
inline std::string signingFixture(const std::string& name) { return pkiDir() + "/fixtures/" + name; }
// A certificate of the store PKI, else of the code-signing PKI.
inline std::string certificate(const std::string& name) {
    const std::string store = pkiDir() + "/store/certs/" + name + ".pem";
    return std::filesystem::exists(store) ? store : pkiDir() + "/signing/" + name + ".pem";
}

// An outside tool's output (openssl, osslsigncode, the package builder), bounded so that a hung
// tool fails the test rather than holding it; sanitized builds of the tools are slow.
inline std::string run(const std::string& command, int* status = nullptr) {
    const test::BoundedRun result = test::runBounded(command, 300);
    if (status) *status = result.timedOut ? -1 : result.exitCode;
    return result.output;
}

// The certificate's SHA-256 as the openssl program computes it, upper case.
inline std::string certDigest(const std::string& name) {
    std::string hex = run("openssl x509 -in '" + certificate(name) + "' -outform DER | openssl dgst -sha256 -r | cut -c1-64");
    hex = hex.substr(0, 64);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// What osslsigncode makes of a PE file against a roots file.
inline bool osslsigncodeAccepts(const std::string& hostPath, const std::string& rootsFile) {
    int status = -1;
    run("osslsigncode verify -CAfile '" + rootsFile + "' -in '" + hostPath + "' >/dev/null 2>&1", &status);
    return status == 0;
}

// The world's trust store: the test roots and, when given, more certificates.
inline void trustRoots(const test::SimWorld& world, const std::string& extraPem = {}) {
    std::filesystem::create_directories(world.root() + "/trust");
    std::string roots = test::readFile(pkiDir() + "/signing-roots.pem");
    if (!extraPem.empty()) roots += test::readFile(extraPem);
    test::writeFile(world.root() + "/trust/roots.pem", roots);
}

// Copies a build-tree file to a Windows path of the world; returns the host path.
inline std::string place(const test::SimWorld& world, const std::string& source, const std::string& windowsPath) {
    const std::string host = world.hostPath(windowsPath);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::filesystem::copy_file(source, host, std::filesystem::copy_options::overwrite_existing);
    return host;
}

}  // namespace kova::steam_setup::store_fixtures
