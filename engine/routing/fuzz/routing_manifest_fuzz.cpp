// Any bytes as a routing manifest: what loads must write back, and what was written must
// load to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/routing/routing_files.h"

namespace {

bool sameRecords(const std::vector<kova::RouteRecord>& a, const std::vector<kova::RouteRecord>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const kova::RouteRecord& x = a[i];
        const kova::RouteRecord& y = b[i];
        if (x.appId != y.appId || x.displayName != y.displayName || x.exePaths != y.exePaths || x.cable != y.cable ||
            x.targetEndpointId != y.targetEndpointId || x.routedAt != y.routedAt || x.revertPending != y.revertPending)
            return false;
    }
    return true;
}

// The writer stops a string at its first NUL byte, so only NUL-free records round-trip.
bool hasNul(const std::vector<kova::RouteRecord>& records) {
    for (const kova::RouteRecord& r : records)
        if (r.displayName.find('\0') != std::string::npos || r.targetEndpointId.find('\0') != std::string::npos ||
            r.routedAt.find('\0') != std::string::npos)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<kova::RouteRecord> records;
    if (!kova::parseRoutingManifest(text, records)) {
        if (!records.empty()) std::abort();
        return 0;
    }
    std::string written;
    if (!kova::formatRoutingManifest(records, written)) std::abort();
    if (hasNul(records)) return 0;
    std::vector<kova::RouteRecord> again;
    if (!kova::parseRoutingManifest(written, again) || !sameRecords(records, again)) std::abort();
    return 0;
}
