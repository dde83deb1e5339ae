#include "app/store/steam_bridge_module.h"

#include <array>
#include <sstream>

#include "kova/platform/process_info.h"
#include "kova/platform/world.h"

namespace kova::steam {

namespace {

constexpr std::array<const char*, 17> kStatusNames = {
    "not_attempted",          "verified",          "invalid_executable",       "unsafe_path",
    "module_missing",         "vendor_missing",    "image_unavailable",        "image_size_rejected",
    "app_identity_rejected",  "module_identity_rejected", "vendor_bytes_rejected", "vendor_identity_rejected",
    "already_loaded",         "load_failed",       "abi_rejected",             "unsupported_platform",
    "internal_error"};

BridgeLoadStatus statusOfWord(const std::string& word) {
    for (std::size_t i = 1; i < kStatusNames.size(); ++i)
        if (word == kStatusNames[i]) return static_cast<BridgeLoadStatus>(i);
    return BridgeLoadStatus::internal_error;
}

}  // namespace

const char* bridgeLoadStatusName(BridgeLoadStatus status) {
    const auto index = static_cast<std::uint32_t>(status);
    return index < kStatusNames.size() ? kStatusNames[index] : "internal_error";
}

SteamBridgeModule::~SteamBridgeModule() { unload(); }

bool SteamBridgeModule::unload() {
    if (loaded_ && api_.shutdown != nullptr) api_.shutdown();
    const bool wasLoaded = loaded_;
    // A failed release leaves the table in place, as a library that stayed mapped would.
    if (wasLoaded && unloadFails_) return false;
    loaded_ = false;
    return true;
}

bool loadSteamBridge(SteamBridgeModule& module, const std::u16string& executablePath, const std::string& productName,
                     const std::string& signingOrganisation, const std::string& appVersion) {
    module.request_ = {executablePath, productName, signingOrganisation, appVersion};
    if (module.loaded_) {
        module.status_ = BridgeLoadStatus::already_loaded;
        return false;
    }
    std::istringstream policy(platform::worldPolicy("store-bridge"));
    std::string word, modifier;
    policy >> word >> modifier;
    module.status_ = word.empty() ? BridgeLoadStatus::module_missing : statusOfWord(word);
    module.unloadFails_ = modifier == "unload_fails";
    module.loaded_ = module.status_ == BridgeLoadStatus::verified;
    return module.loaded_;
}

std::u16string getOwnExecutablePath() {
    std::u16string path(32767, u'\0');
    const platform::DWORD n = platform::GetModuleFileNameW(nullptr, path.data(), 32767);
    if (n == 0 || n >= 32767) return {};
    path.resize(n);
    return path;
}

}  // namespace kova::steam
