// Any bytes as an icon cache file, against the header of a fixed executable state; what is
// served must be Base64 that decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/routing/icon_cache_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const std::string header = "kova-icon-v1 12345 133000000000000000\n";
    const std::string icon = kova::iconFromCacheContent(content, header);
    std::string decoded;
    if (!icon.empty() && !kova::base64Decode(icon, decoded)) std::abort();
    (void)kova::iconFromCacheContent(content, content.substr(0, content.find('\n') + 1));
    return 0;
}
