// A store installation of the application in a test's world: the program in the store's
// library folder with the bridge library and the SDK library beside it in "ui\native", each
// versioned and signed as a test asks, the world trusting the test PKI's roots.
#pragma once

#include <string>
#include <vector>

#include "tests/support/sim_world.h"

namespace kova::test {

// The fields of a version resource.
struct VersionFields {
    std::string fileVersion = "0.1.9.0";  // four numbers
    std::string productVersion = "0.1.9.0";
    std::string originalFilename;
    std::string companyName = "KOVA Audio Ltd";
    std::string productName = "KOVA";
};

class StoreInstall {
public:
    static constexpr const char* kFolder = "C:\\Program Files (x86)\\Steam\\steamapps\\common\\KOVA";

    explicit StoreInstall(const SimWorld& world);

    std::string windowsPath(const std::string& relative) const;
    std::string hostPath(const std::string& relative) const;

    // Copies `program` to `relative` with a version resource of `fields`, signed by `signer`
    // of the test PKI (empty: unsigned). False when a step failed.
    bool installVersioned(const std::string& program, const std::string& relative, const VersionFields& fields,
                          const std::string& signer = "maker") const;
    // Copies `file` as it is to `relative`, signed by `signer` when one is named.
    bool installFile(const std::string& file, const std::string& relative, const std::string& signer = {}) const;

    // A revocation list of the test root in the world's "trust/<folder>" ("crl" or
    // "crl-online"), naming the certificates of the test PKI's signers in `revoked`.
    bool writeRevocationList(const std::string& folder, const std::vector<std::string>& revoked = {}) const;

    // The store library's app manifest naming this application and its "KOVA" folder.
    void installManifest(unsigned appId) const;

    // The whole installation: `program` as KOVA.exe, the bridge library and the shipped SDK.
    bool installAll(const std::string& program) const;

    static std::string bridgeLibrary();              // the built kova_steam.dll
    static std::string bridgeLibrarySlotIntoLibc();  // its test build whose third slot is libc's
    static std::string signedSdkLibrary();           // steam_api64.dll as it ships

private:
    const SimWorld& world_;
};

}  // namespace kova::test
