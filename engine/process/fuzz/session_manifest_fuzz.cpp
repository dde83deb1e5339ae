// Hostile bytes through the session manifest reader; whatever it accepts must write back as
// well-formed UTF-8, and when it was UTF-8 already, to a file that reads again to the same text.
// Texts that were not are written with U+FFFD, which a marker derived from their bytes no
// longer matches: such a file need not read again, but when it does it reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/process/manifest/session_manifest.h"
#include "platform/web_view/common/utf8_form.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kova::kManifestMaxBytes) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    kova::SessionManifest manifest;
    manifest.monitorBus = 3;
    std::string error;
    if (!kova::parseSessionManifestText(text, manifest, &error)) {
        check(!error.empty());
        check(manifest.monitorBus == 3 && manifest.cables.empty() && manifest.plugins.empty());
        return 0;
    }
    check(kova::validateSessionManifest(manifest, &error));
    const std::string written = kova::serializeSessionManifest(manifest);
    check(kova::web::isWellFormedUtf8(written));
    kova::SessionManifest again;
    const bool reread = kova::parseSessionManifestText(written, again, &error);
    check(reread || !kova::web::isWellFormedUtf8(text));
    if (reread) check(kova::serializeSessionManifest(again) == written);
    return 0;
}
