// Checks of the application ids that a route request names: the canonical id of an
// executable is its full path in lower case with "/" separators ("c:/dir/app.exe" or
// "//server/share/app.exe").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

bool isCanonicalAppId(std::string_view text);

// Checks the cable (below 10), the count (at most 256) and every id, and lists the distinct
// ids in their first order. `error` (optional) receives the refusal text.
bool normalizeRouteRequest(std::uint32_t cable, const std::vector<std::string>& appIds,
                           std::vector<std::string>& out, std::string* error);

}  // namespace kova
