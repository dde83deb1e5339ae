// Installed applications and icons: not built yet; both answer as on a machine where
// nothing is found.
#include "engine/routing/catalogue_replies.h"

namespace kova {

std::string listInstalledAppsReply() { return "{\"ok\":true,\"data\":[]}"; }

std::string appIconsReply(const std::vector<std::string>& paths) {
    (void)paths;
    return "{\"ok\":true,\"data\":[]}";
}

}  // namespace kova
