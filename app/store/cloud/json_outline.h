// A JSON text read by the grammar alone, as a browser's JSON.parse reads it: one value with
// only white space around it, strings and numbers as written. JUCE's reader stops before
// trailing text, takes comments and single quotes, and wraps integers that do not fit 64
// bits, so what it reads is not always what the page reads.
#pragma once

#include <optional>
#include <string_view>

namespace kova::steam {

struct JsonOutline {
    bool wellFormed = false;  // exactly one value, white space around it
    bool isObject = false;
    // The text of the value of the last top-level member named as asked, as written.
    std::optional<std::string_view> member;
};

// Bytes of 0x80 and above pass inside strings (the UTF-8 check is the caller's); escapes pass
// as the grammar writes them, lone surrogates included. Deeper than the tree's nesting bound
// is not well-formed. `memberName` is compared with each top-level key once it is unescaped.
JsonOutline outlineJson(std::string_view text, std::string_view memberName);

}  // namespace kova::steam
