// Documents nested far past the JSON nesting bound, built from a reader's valid document: the
// nesting alone, or under one extra key that the reader's checks do not look at. Also the two
// documents at the bound and one level past it, where size limits cannot hide the bound.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kova/json/json_nesting.h"

namespace kova::test {

// `levels` (at least 1) arrays ("[[...]]") or objects ("{"k":{"k":...{}}}") inside each other.
inline std::string nestedJson(std::size_t levels, bool objects) {
    std::string out;
    out.reserve(levels * (objects ? 6 : 2));
    const std::size_t outer = objects ? levels - 1 : levels;
    for (std::size_t i = 0; i < outer; ++i) out += objects ? "{\"k\":" : "[";
    if (objects) out += "{}";
    out.append(outer, objects ? '}' : ']');
    return out;
}

// `valid` (an object) with `"kovaExtra":<value>` as its first member.
inline std::string withExtraMember(const std::string& valid, const std::string& value) {
    const std::size_t open = valid.find('{');
    const bool empty = valid.find_first_not_of(" \t\r\n", open + 1) == valid.find('}', open);
    return valid.substr(0, open + 1) + "\"kovaExtra\":" + value + (empty ? "" : ",") + valid.substr(open + 1);
}

struct DeepJsonCase {
    std::string what;
    std::string text;
};

// 10^5 and 10^6 levels of arrays and of objects, at the top and under an extra key.
inline std::vector<DeepJsonCase> deepJsonCases(const std::string& valid) {
    std::vector<DeepJsonCase> out;
    for (std::size_t levels : {std::size_t{100000}, std::size_t{1000000}}) {
        for (bool objects : {false, true}) {
            const std::string nested = nestedJson(levels, objects);
            const std::string name = std::to_string(levels) + (objects ? " objects" : " arrays");
            out.push_back({name + " at the top", nested});
            out.push_back({name + " under an extra key", withExtraMember(valid, nested)});
        }
    }
    return out;
}

inline constexpr int kBound = kova::json::kMaxNesting;

// `valid` with an extra member nested so that the whole document is exactly `depth` deep.
inline std::string atDepth(const std::string& valid, int depth, bool objects) {
    return withExtraMember(valid, nestedJson(static_cast<std::size_t>(depth - 1), objects));
}

// The deep cases, and arrays and objects one level past the bound.
inline std::vector<DeepJsonCase> pastTheBound(const std::string& valid) {
    std::vector<DeepJsonCase> rows = deepJsonCases(valid);
    rows.push_back({"arrays one level past the bound", atDepth(valid, kBound + 1, false)});
    rows.push_back({"objects one level past the bound", atDepth(valid, kBound + 1, true)});
    return rows;
}

}  // namespace kova::test
