/*
 * Builds the per-user and the machine-wide update path from Windows folders; an unknown base gives
 * an empty string, not a path that starts at the drive root.
 */
#include "app/services/update_files/update_folders.h"

#include "app/services/install_folders.h"
#include "kova/platform/shell/shell.h"

namespace p = kova::platform;

std::u16string userUpdatesFolder() {
    const std::u16string base = kova::bridge::localAppDataFolder();
    return base.empty() ? std::u16string() : base + u"\\KOVA\\Updates";
}

std::u16string brokerPlanPath() {
    // Starts zeroed so that a successful call which wrote nothing still reads as an unknown
    // folder.
    char16_t buffer[p::MAX_PATH] = {};
    if (p::SHGetFolderPathW(nullptr, p::CSIDL_COMMON_APPDATA, nullptr, p::SHGFP_TYPE_CURRENT, buffer) != p::S_OK ||
        buffer[0] == 0) {
        return {};
    }
    return std::u16string(buffer) + u"\\KOVA\\Updates\\broker-plan.json";
}
