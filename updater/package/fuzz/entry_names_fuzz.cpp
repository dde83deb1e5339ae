// Arbitrary stored names through the entry-name rules. A name that passes must be a relative
// path of safe components within the length limits, and pass again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kova/platform/text.h"
#include "updater/package/entry_names.h"
#include "updater/privileged_input/privileged_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kova::updater;
    const auto path = sanitizeArchiveEntryName(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!path) return 0;
    if (path->empty() || path->size() > kMaxEntryPathUnits || path->front() == u'\\' || path->back() == u'\\') std::abort();
    std::size_t at = 0;
    while (true) {
        std::size_t end = path->find(u'\\', at);
        if (end == std::u16string::npos) end = path->size();
        const std::u16string_view component = std::u16string_view(*path).substr(at, end - at);
        if (component == u"." || component == u".." || !kova::privileged_input::isSafeComponentName(component))
            std::abort();
        if (end == path->size()) break;
        at = end + 1;
    }
    const std::string again = kova::platform::narrow(*path);
    const auto twice = sanitizeArchiveEntryName(again);
    if (!twice || *twice != *path) std::abort();
    return 0;
}
