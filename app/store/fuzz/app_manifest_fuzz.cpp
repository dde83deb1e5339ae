// Arbitrary bytes through the app manifest reader, with the first byte choosing the folder
// name it expects.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/store/app_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view kFolders[] = {"KOVA", "", "..", "a\\b", "KOVA Audio"};
    const std::string_view folder = size > 0 ? kFolders[data[0] % 5] : kFolders[0];
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    (void)kova::steam::readAppManifest(content, folder, 3190040);
    (void)kova::steam::readAppManifest(size > 0 ? content.substr(1) : content, "KOVA", 3190040);
    return 0;
}
