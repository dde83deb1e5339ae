// Runs the built kova_devnode in a world, elevated as the updater and the store setup run it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kova/platform/security/crypto.h"
#include "kova/platform/devices/device_world.h"
#include "kova/platform/text.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace kova::devnode::test {

// Runs the program to its end and returns its exit code with its two output texts. The environment
// is taken by value because the function adds to it before handing it over; a call without one
// starts from an empty map.
inline kova::test::ChildResult runDevnode(const kova::test::SimWorld& world, const std::vector<std::string>& args,
                                          std::map<std::string, std::string> env = {}) {
    kova::test::ChildOptions options;
    options.env = std::move(env);
    // Set after the caller's map is moved in, so an entry of the same name there is replaced and
    // the run is elevated whatever the test passes.
    options.env["KOVA_SIM_TOKEN"] = "elevated";
    // Tests compare standard output and standard error apart, for instance that a failing RESULT
    // line stays off standard output, so the two must not be merged.
    options.separateStreams = true;
    return kova::test::runChild(world, kova::test::buildTreeDir() + "/bin/kova_devnode", args, options);
}

// The same dispatcher over bodies that only record what they were asked.
inline kova::test::ChildResult runRecordingDevnode(const kova::test::SimWorld& world, const std::vector<std::string>& args,
                                                   std::map<std::string, std::string> env = {}) {
    kova::test::ChildOptions options;
    options.env = std::move(env);
    // As in runDevnode, this comes after the caller's variables so that it wins over them.
    options.env["KOVA_SIM_TOKEN"] = "elevated";
    options.separateStreams = true;
    return kova::test::runChild(world, kova::test::buildTreeDir() + "/bin/kova_devnode_recording", args, options);
}

// Runs with default options, so no elevated token is set here. Tests use it to seed, stop, start,
// disable and set faults; a caller that depends on the step checks exitCode, while clean-up calls
// ignore it.
inline kova::test::ChildResult pnpTool(const kova::test::SimWorld& world, const std::vector<std::string>& args) {
    return kova::test::runChild(world, kova::test::simTool("pnp_tool"), args);
}

// Lower-case hex SHA-256 of the bytes, as the driver store records a published package.
inline std::string sha256Of(const std::string& bytes) {
    namespace p = kova::platform;
    // Both handles start null, which lets the clean-up below tell whether a hash object was ever
    // created.
    p::BCRYPT_ALG_HANDLE provider = nullptr;
    p::BCRYPT_HASH_HANDLE hash = nullptr;
    // SHA-256 gives 32 bytes, and sizeof digest passes that length on to the finishing call.
    unsigned char digest[32] = {};
    // With no provider there is nothing to close yet, so this is the one early return before the
    // clean-up.
    if (!p::BCRYPT_SUCCESS(p::BCryptOpenAlgorithmProvider(&provider, p::BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return {};
    }
    // The chain stops at its first failure, so data is hashed only into a created hash and the
    // digest is read only after the data went in. The result is kept in ok, not returned at once,
    // so that both handles are released first.
    const bool ok = p::BCRYPT_SUCCESS(p::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0)) &&
                    p::BCRYPT_SUCCESS(p::BCryptHashData(hash, reinterpret_cast<const p::BYTE*>(bytes.data()),
                                                        static_cast<p::ULONG>(bytes.size()), 0)) &&
                    p::BCRYPT_SUCCESS(p::BCryptFinishHash(hash, digest, sizeof digest, 0));
    // The hash object belongs to the provider, so it goes before the provider is closed.
    if (hash != nullptr) p::BCryptDestroyHash(hash);
    p::BCryptCloseAlgorithmProvider(provider, 0);
    // An empty string stands for failure; it can't be mistaken for a digest, which has 64
    // characters.
    if (!ok) return {};
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        // The high half comes first: the byte 0x3a gives hex[3] and then hex[10], that is "3a".
        text.push_back(hex[byte >> 4]);
        text.push_back(hex[byte & 15]);
    }
    return text;
}

// A package INF of the product's form, with its DriverVer and provider name.
inline std::string packageInf(const std::string& driverVer, const std::string& provider = "KOVA Audio") {
    return "[Version]\nSignature=\"$Windows NT$\"\nClass=MEDIA\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\n"
           "Provider=%ProviderName%\nCatalogFile=kova_audio.cat\nDriverVer=" +
           driverVer +
           "\n\n[KovaAudioDevices.NTamd64.10.0...19041]\n%DeviceDesc%=KovaAudio_Install,Root\\KovaAudio\n"
           "\n[KovaAudio_Install.Services]\nAddService=KovaAudio,0x00000002,KovaAudio_Service\n"
           "\n[Strings]\nProviderName=\"" +
           provider + "\"\nDeviceDesc=\"KOVA Virtual Audio\"\n";
}

// A machine whose one node ROOT\MEDIA\0000 runs `packageB` (26.8.9.3) from oem5.inf,
// published in the driver store (so selecting oem5.inf again is no switch).
inline void seedRunningB(const kova::test::SimWorld& world, const std::string& packageB) {
    namespace pnp = kova::platform::pnp;
    // Fatal assertions need a function that returns void, which is why this helper reports through
    // them and hands nothing back.
    ASSERT_EQ(pnpTool(world, {"seed", "installed"}).exitCode, 0u);
    // The driver process is stopped before its node's package is rewritten and started again
    // afterwards, so the process the test meets was started under package B's record.
    ASSERT_EQ(pnpTool(world, {"stop", "ROOT\\MEDIA\\0000"}).exitCode, 0u);
    ASSERT_TRUE(pnp::updateDevices([](auto& nodes) {
        nodes[0].package = {u"oem5.inf", u"02/01/2026", u"26.8.9.3", u"KovaAudio", 3};
    }));
    ASSERT_EQ(pnpTool(world, {"start", "ROOT\\MEDIA\\0000"}).exitCode, 0u);
    std::filesystem::create_directories(world.hostPath("C:\\Windows\\INF"));
    kova::test::writeFile(world.hostPath("C:\\Windows\\INF\\oem5.inf"), packageB);
    std::filesystem::create_directories(world.root() + "/driverstore");
    // The hash covers the same bytes as oem5.inf above. The path's backslashes are escaped twice,
    // once for C++ and once for JSON, so four in the source end as one in the value.
    kova::test::writeFile(world.root() + "/driverstore/oem5.inf.json",
                          "{\"originalName\":\"kova_audio.inf\",\"sourcePath\":\"C:\\\\K\\\\driver\\\\kova_audio."
                          "inf\",\"sha256\":\"" +
                              sha256Of(packageB) + "\"}\n");
}

// A world on a fast clock whose device nodes are stopped at the end, so no driver process of
// the world outlives the test.
class DevnodeWorldTest : public kova::test::SimWorldTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(world.root() + "/policy");
        kova::test::writeFile(world.root() + "/policy/time-scale", "200\n");
    }
    void TearDown() override { stopAll(); }
    // Reads the node list afresh, so nodes created by the program under test are stopped too. Exit
    // codes are ignored because a node may already be stopped. Tests with several rows also call
    // it before they reseed.
    void stopAll() {
        std::vector<kova::platform::pnp::DeviceNode> nodes;
        kova::platform::pnp::readDevices(nodes);
        for (const auto& node : nodes) pnpTool(world, {"stop", kova::platform::narrow(node.instanceId)});
    }
    // Takes a Windows path, maps it into the world's folder and creates the parent folders first,
    // so a test can place a file without preparing its directory.
    void put(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(world.hostPath(path)).parent_path());
        kova::test::writeFile(world.hostPath(path), text);
    }
};

// Compared whole with the program's standard output, so a change to the usage text, even in its
// spacing, has to be made here as well.
inline const std::string kUsage =
    "Usage:\n"
    "  kova_devnode.exe install <path-to-kova_audio.inf> [state-path [--rollback]]\n"
    "  kova_devnode.exe verify <expected-version> <expected-date> [state-path]\n"
    "  kova_devnode.exe hot-activate <expected-version> <expected-date> [state-path]\n"
    "  kova_devnode.exe audit-current <path-to-exact-INF>\n"
    "  kova_devnode.exe audit-catalog\n"
    "  kova_devnode.exe resume-endpoints\n"
    "  kova_devnode.exe remove <path-to-exact-INF>\n";

}  // namespace kova::devnode::test
