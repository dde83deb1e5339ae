// Icons: not built yet; answered as on a machine where none can be made.
#include "engine/routing/catalogue_replies.h"

namespace kova {

std::string appIconsReply(const std::vector<std::string>& paths) {
    (void)paths;
    return "{\"ok\":true,\"data\":[]}";
}

}  // namespace kova
