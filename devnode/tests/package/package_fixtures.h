// Driver package INFs and folders for the package tests, made in the test's world.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <string>

#include "kova/platform/text.h"
#include "tests/support/sim_world.h"

namespace kova::devnode::test {

// Builds the text of a driver package INF from fields that a test can change one at a time, writes
// such text to a Windows path in the simulated world, and hashes it with OpenSSL. The text depends
// on the fields alone, so two equal InfText values give the same bytes and the same digest. Tests
// publish the text and compare the digest with what the package code works out for itself.
struct InfText {
    std::string signature = "\"$Windows NT$\"";
    std::string cls = "MEDIA";
    std::string provider = "%ProviderName%";
    std::string providerName = "\"KOVA Audio\"";
    std::string driverVer = "01/15/2025,26.8.10.5";
    std::string models = "%DeviceDesc%=KovaAudio_Install,Root\\KovaAudio\n";
    std::string services = "AddService=KovaAudio,0x00000002,KovaAudio_Service\n";
    // False drops the models section while [Manufacturer] still names it, so the INF points at a
    // section that is not there.
    bool withModels = true;

    std::string text() const {
        std::string t = "; KOVA virtual cable driver\n[Version]\nSignature=" + signature + "\nClass=" + cls +
                        "\nClassGuid={4d36e96c-e325-11ce-bfc1-08002be10318}\nProvider=" + provider +
                        "\nCatalogFile=kova_audio.cat\nDriverVer=" + driverVer + "\n\n";
        t += "[Manufacturer]\n%ProviderName%=KovaAudioDevices,NTamd64.10.0...19041\n\n";
        if (withModels) t += "[KovaAudioDevices.NTamd64.10.0...19041]\n" + models + "\n";
        t += "[KovaAudio_Install.Services]\n" + services + "\n";
        t += "[Strings]\nProviderName=" + providerName + "\nDeviceDesc=\"KOVA Virtual Audio\"\n";
        return t;
    }
};

inline void putFile(const kova::test::SimWorld& world, const std::string& windowsPath, const std::string& content) {
    // The folders come first, so a test can name a path whose folders do not exist yet.
    std::filesystem::create_directories(std::filesystem::path(world.hostPath(windowsPath)).parent_path());
    kova::test::writeFile(world.hostPath(windowsPath), content);
}

// An independent digest of the bytes, lower-case hexadecimal.
inline std::u16string opensslSha256(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // High half first: byte 0x4F gives '4', then 'f'.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return platform::widen(out);
}

inline std::u16string upperCaseHex(std::u16string text) {
    for (char16_t& c : text) {
        // Only a to f move, by the 32 between the ASCII cases: 'a' (97) becomes 'A' (65).
        if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - 32);
    }
    return text;
}

}  // namespace kova::devnode::test
