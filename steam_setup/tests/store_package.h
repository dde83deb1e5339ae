// A staged five-file driver package built per test from the test PKI's signed images: the INF
// with its DriverVer, the hardware publisher's image and catalogue, the real device-node
// helper signed by the release signer, and release metadata made from the files' digests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "kova/platform/text.h"
#include "steam_setup/gate/digest_text.h"
#include "steam_setup/protected_folders.h"
#include "steam_setup/tests/store_fixtures.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"

namespace kova::steam_setup::store_package {

using namespace store_fixtures;

inline constexpr const char* kStagingRoot = "C:\\Program Files\\KOVA Steam Driver";
inline constexpr const char* kIncoming = "C:\\Program Files\\KOVA Steam Driver\\incoming";

// The driver's INF as shipped: its model binds Root\KovaAudio and installs the KovaAudio service,
// which is what the bind leaves on the node and what the real helper proves afterwards.
inline std::string infText(const std::string& driverVer) {
    return "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=MEDIA\r\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\r\n"
           "Provider=%ProviderName%\r\nCatalogFile=kova_audio.cat\r\nDriverVer=" +
           driverVer +
           "\r\n\r\n[Manufacturer]\r\n%ProviderName%=KovaAudioDevices,NTamd64.10.0...19041\r\n"
           "\r\n[KovaAudioDevices.NTamd64.10.0...19041]\r\n%DeviceDesc%=KovaAudio_Install,Root\\KovaAudio\r\n"
           "\r\n[KovaAudio_Install.Services]\r\nAddService=KovaAudio,0x00000002,KovaAudio_Service\r\n"
           "\r\n[Strings]\r\nProviderName=\"KOVA Audio\"\r\nDeviceDesc=\"KOVA Virtual Audio\"\r\n";
}

inline std::string fileDigest(const std::string& hostPath) {
    std::u16string digest;
    sha256Hex(test::readFile(hostPath), digest);
    return platform::narrow(digest);
}

// The release-signed helper, or one signed by `signer`.
inline bool signHelper(const std::string& hostPath, const std::string& signer = "maker-pinned") {
    const std::string cert = certificate(signer);
    const std::string key = cert.substr(0, cert.size() - 4) + ".key";
    int status = -1;
    run(test::sourceTreeDir() + "/sim/pki/sign_elf.sh '" + test::buildTreeDir() + "/bin/kova_devnode' '" + hostPath + "' '" +
            cert + "' '" + key + "'",
        &status);
    return status == 0;
}

class Package {
public:
    explicit Package(const test::SimWorld& world, std::string windowsFolder = kIncoming)
        : world_(world), folder_(std::move(windowsFolder)) {
        std::filesystem::create_directories(world.hostPath(kStagingRoot));
        ensureProtectedFolder(platform::widen(folder_));
    }

    std::string host(const std::string& name) const { return world_.hostPath(folder_ + "\\" + name); }
    const std::string& folder() const { return folder_; }

    // Edits the INF's text before it is written (and hashed into the metadata).
    std::function<void(std::string&)> editInf;

    // Lays out the whole package; `change` edits the metadata before it is written.
    void build(const std::string& driverVer = "01/15/2025,1.2.3.4", const std::string& image = "sys/whcp.sys",
               const std::string& catalogue = "cat/whcp.cat", const std::string& helperSigner = "maker-pinned",
               const std::function<void(nlohmann::json&)>& change = {}) {
        std::string inf = infText(driverVer);
        if (editInf) editInf(inf);
        test::writeFile(host("kova_audio.inf"), inf);
        std::filesystem::copy_file(storeFixture(image), host("kova_audio.sys"), std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(storeFixture(catalogue), host("kova_audio.cat"),
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(signHelper(host("kova_devnode.exe"), helperSigner));
        nlohmann::json metadata = {
            {"schema", "com.kova.driver.release"},
            {"version", 1},
            {"packageKind", "attested"},
            {"releaseVersion", "1.2.3.4"},
            {"inf", {{"date", "01/15/2025"}, {"version", "1.2.3.4"}}},
            {"abi", {{"shmVersion", 3}, {"statusSchemaVersion", 3}, {"capabilities", {"stream-epoch-v1"}}}},
            {"signer", {{"certificateSha256", certDigest("hwp")}}},
            {"files",
             {{"kova_audio.inf", fileDigest(host("kova_audio.inf"))},
              {"kova_audio.sys", fileDigest(host("kova_audio.sys"))},
              {"kova_audio.cat", fileDigest(host("kova_audio.cat"))}}}};
        if (change) change(metadata);
        test::writeFile(host("kova_driver_release.json"), metadata.dump(2));
    }

private:
    const test::SimWorld& world_;
    std::string folder_;
};

}  // namespace kova::steam_setup::store_package
