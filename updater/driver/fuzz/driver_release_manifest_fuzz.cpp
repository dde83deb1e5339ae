// Any manifest bytes: read without fault; an accepted one holds exactly what the gate then
// checks against the package.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/driver/release_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kova::updater;
    ReleaseManifest manifest;
    const ManifestVerdict verdict =
        readReleaseManifest(std::string_view(reinterpret_cast<const char*>(data), size), u"1.2.3.4", manifest);
    if (verdict == ManifestVerdict::accepted) {
        if (manifest.fileDigests.size() > 3) std::abort();
    } else if (!manifest.infVersion.empty() || !manifest.fileDigests.empty()) {
        std::abort();
    }
    return 0;
}
