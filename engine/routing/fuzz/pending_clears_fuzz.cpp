// Any bytes as the clear journal: a refusal holds nothing, what loads holds cables 0..9 and
// writes back to the same set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "engine/routing/routing_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::set<std::uint32_t> cables;
    if (!kova::parsePendingClears(text, cables)) {
        if (!cables.empty()) std::abort();
        return 0;
    }
    if (!cables.empty() && *cables.rbegin() > 9) std::abort();
    std::set<std::uint32_t> again;
    if (!kova::parsePendingClears(kova::formatPendingClears(cables), again) || again != cables) std::abort();
    return 0;
}
