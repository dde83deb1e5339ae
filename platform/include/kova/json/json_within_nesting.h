// nlohmann's reader behind the one nesting bound: a deeper document is discarded before any
// value is built, as any other text that is not valid JSON.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kova/json/json_nesting.h"

namespace kova::json {

// As nlohmann::json::parse without exceptions: a discarded value for text that is not valid
// JSON or nests deeper than kMaxNesting.
inline nlohmann::json parseWithinNesting(std::string_view text, bool ignoreComments = false) {
    if (!nestingWithin(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false, ignoreComments);
}

inline nlohmann::json parseWithinNesting(std::span<const std::uint8_t> bytes, bool ignoreComments = false) {
    return parseWithinNesting(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                              ignoreComments);
}

}  // namespace kova::json
