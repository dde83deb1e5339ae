/*
 * Hands out the path the build compiled in, nullptr without one.
 */
#include "kova/web/host_path.h"

namespace kova::web {

const char* builtHostPath() {
#ifdef KOVA_WEBVIEW_HOST_PATH
    return KOVA_WEBVIEW_HOST_PATH;
#else
    return nullptr;
#endif
}

}  // namespace kova::web
