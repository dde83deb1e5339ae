// Any bytes as a routing manifest: what loads must write back, and what was written must
// load to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/process/persistence/json.h"
#include "engine/routing/routing_files.h"
#include "platform/web_view/common/utf8_form.h"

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

// Texts that are not UTF-8 are written with U+FFFD in place of their ill-formed parts.
bool allUtf8(const std::vector<kova::RouteRecord>& records) {
    for (const kova::RouteRecord& r : records) {
        for (const std::string* text : {&r.appId, &r.displayName, &r.targetEndpointId, &r.routedAt})
            if (!kova::web::isWellFormedUtf8(*text)) return false;
        for (const std::string& path : r.exePaths)
            if (!kova::web::isWellFormedUtf8(path)) return false;
    }
    return true;
}

// Ids as written: two that differ only in ill-formed parts are one id in the written file,
// which the reader then refuses (a repeated application, or a repeated path of one).
bool idsCollapse(const std::vector<kova::RouteRecord>& records) {
    const auto written = [](const std::string& id) {
        std::string body;
        kova::appendJsonStringBody(body, id);
        return body;
    };
    std::set<std::string> appIds;
    for (const kova::RouteRecord& r : records) {
        if (!appIds.insert(written(r.appId)).second) return true;
        std::set<std::string> paths;
        for (const std::string& path : r.exePaths)
            if (!paths.insert(written(path)).second) return true;
    }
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
    if (!kova::web::isWellFormedUtf8(written)) std::abort();
    if (hasNul(records)) return 0;
    std::vector<kova::RouteRecord> again;
    if (!kova::parseRoutingManifest(written, again)) {
        // Only ids that differ in nothing but ill-formed parts become one id when written.
        if (allUtf8(records) || !idsCollapse(records)) std::abort();
        return 0;
    }
    if (allUtf8(records)) {
        if (!sameRecords(records, again)) std::abort();
        return 0;
    }
    std::string rewritten;
    if (!kova::formatRoutingManifest(again, rewritten) || rewritten != written) std::abort();
    return 0;
}
