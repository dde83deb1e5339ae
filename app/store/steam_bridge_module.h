// The store edition's bridge library as the application loads it: before either library is
// mapped, the folder chain from the drive root to "ui\native", the files, their signers,
// versions and bytes are proven to be this installation's own, and every folder and file so
// examined stays open until the module is unloaded. Only then are the SDK library and the
// bridge loaded, the table taken and each of its entries checked to lie in the bridge's code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kova/platform/base.h"
#include "kova/platform/faults/faults.h"  // HMODULE
#include "steam_bridge/kova_steam_api.h"

namespace kova::steam {

enum class BridgeLoadStatus : std::uint32_t {
    not_attempted = 0,
    verified = 1,
    invalid_executable = 2,
    unsafe_path = 3,
    module_missing = 4,
    vendor_missing = 5,
    image_unavailable = 6,
    image_size_rejected = 7,
    app_identity_rejected = 8,
    module_identity_rejected = 9,
    vendor_bytes_rejected = 10,
    vendor_identity_rejected = 11,
    already_loaded = 12,
    load_failed = 13,
    abi_rejected = 14,
    unsupported_platform = 15,
    internal_error = 16,
};

// The status word; "internal_error" for any value outside the list.
const char* bridgeLoadStatusName(BridgeLoadStatus status);

// A file handle with the error of its opening.
struct PinnedFile {
    kova::platform::HANDLE handle = nullptr;
    kova::platform::DWORD openError = 0;
    bool valid() const;
};

class SteamBridgeModule {
public:
    static std::unique_ptr<SteamBridgeModule> make();
    static void destroy(std::unique_ptr<SteamBridgeModule> module);

    SteamBridgeModule() = default;
    ~SteamBridgeModule();  // unloads, then closes whatever is still held
    SteamBridgeModule(const SteamBridgeModule&) = delete;
    SteamBridgeModule& operator=(const SteamBridgeModule&) = delete;

    BridgeLoadStatus status() const { return loadStatus_; }
    // The table while the library is loaded and the table is valid, else null.
    const KovaSteamApi* api() const;
    // Calls the table's shutdown entry, clears the table, frees both libraries and closes
    // every held handle; false when freeing a library failed. The status stays.
    bool unload();

private:
    friend bool loadSteamBridge(SteamBridgeModule&, const std::u16string&, const std::u16string&,
                                const std::u16string&, const std::u16string&);
    friend struct BridgeLoader;
    KovaSteamApi table_{};
    BridgeLoadStatus loadStatus_ = BridgeLoadStatus::not_attempted;
    kova::platform::HMODULE bridgeModule_ = nullptr;
    kova::platform::HMODULE vendorModule_ = nullptr;
    std::unique_ptr<PinnedFile> bridgeFile_, vendorFile_, exeFile_;
    std::vector<kova::platform::HANDLE> pinnedFolders_;
    void closeHandles();
};

// Loads and verifies the bridge beside `executablePath` (which must be this process's own
// executable) for the maker's company name, its signer organisation and the application
// version ("0.1.9"); true exactly when the status became verified.
bool loadSteamBridge(SteamBridgeModule& module, const std::u16string& executablePath,
                     const std::u16string& companyName, const std::u16string& signerOrganisation,
                     const std::u16string& version);

// size 104, version 1, the store application id with its upper half zero, eleven slots.
bool validateSteamBridgeTable(const KovaSteamApi& table);

// The final path of this process's executable; empty on failure.
std::u16string getOwnExecutablePath();
// An absolute path's final path, taken through a read-only open; empty on any failure.
std::u16string canonicalFinalPath(const std::u16string& path);
// False when `a` is empty, else whether the two are equal ignoring ASCII case.
bool pathsEqualIgnoringCase(const std::u16string& a, const std::u16string& b);
// The text after the last backslash or slash.
std::u16string lastPathComponent(const std::u16string& path);
// "\\?\C:\" and each folder below it down to the executable's folder; empty when the path is
// not a plain path on a local drive.
std::vector<std::u16string> localPathPrefixes(const std::u16string& executablePath);

}  // namespace kova::steam
