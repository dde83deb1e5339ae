// The store edition's bridge library as its loader sees it: load, verify, unload. This build
// has no bridge library; the loader's outcome comes from the machine's "store-bridge" policy
// (a status word, optionally followed by " unload_fails"), and no policy means the library
// is missing beside the program.
#pragma once

#include <cstdint>
#include <string>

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

// The bridge's entry table: what a verified library exposes.
struct SteamBridgeApi {
    std::uint32_t abiVersion = 1;
    void (*shutdown)() = nullptr;
};

// What the last load was given, for tests of its callers.
struct BridgeLoadRequest {
    std::u16string executablePath;
    std::string productName;
    std::string signingOrganisation;
    std::string appVersion;
};

class SteamBridgeModule {
public:
    SteamBridgeModule() = default;
    ~SteamBridgeModule();
    SteamBridgeModule(const SteamBridgeModule&) = delete;
    SteamBridgeModule& operator=(const SteamBridgeModule&) = delete;

    BridgeLoadStatus status() const { return status_; }
    // The entry table while the library is loaded and valid, else null.
    const SteamBridgeApi* api() const { return loaded_ ? &api_ : nullptr; }
    // Calls the table's shutdown entry, clears the table and releases the libraries; true
    // only when every library that was loaded was released.
    bool unload();

    const BridgeLoadRequest& lastRequest() const { return request_; }

private:
    friend bool loadSteamBridge(SteamBridgeModule&, const std::u16string&, const std::string&, const std::string&,
                                const std::string&);
    BridgeLoadStatus status_ = BridgeLoadStatus::not_attempted;
    SteamBridgeApi api_;
    bool loaded_ = false;
    bool unloadFails_ = false;
    BridgeLoadRequest request_;
};

// Loads and verifies the bridge beside `executablePath` for the named product, maker and
// version; true when it was loaded and verified. A module that is already loaded refuses
// with already_loaded.
bool loadSteamBridge(SteamBridgeModule& module, const std::u16string& executablePath, const std::string& productName,
                     const std::string& signingOrganisation, const std::string& appVersion);

// The running program's own path ("C:\...\KOVA.exe"); empty when it cannot be told.
std::u16string getOwnExecutablePath();

}  // namespace kova::steam
