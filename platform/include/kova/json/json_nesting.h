// A bound on the nesting of arrays and objects in outside JSON text, checked before a
// parser sees it: JUCE's reader recurses once per level, and nlohmann's values are copied,
// written and compared by recursion, so a few hundred kilobytes of brackets would run a
// thread out of stack. Every reader of outside JSON in every program checks this one bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kova::json {

// The engine's own reader allows this many levels, the outer object or array included.
inline constexpr int kMaxNesting = 128;

// The deepest nesting of "[" and "{" outside strings, counted up to `limit + 1` at most.
// Strings are delimited by '"' or by '\'' (JUCE's reader takes both), a backslash escaping
// the next byte; a closing bracket never takes the count below zero.
inline int nestingDepth(std::string_view text, int limit = kMaxNesting) {
    int depth = 0;
    int deepest = 0;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        switch (c) {
            case '"':
            case '\'': quote = c; break;
            case '[':
            case '{':
                if (++depth > deepest) {
                    deepest = depth;
                    if (deepest > limit) return deepest;
                }
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

// Whether no array or object in `text` lies more than `limit` levels deep.
inline bool nestingWithin(std::string_view text, int limit = kMaxNesting) {
    return nestingDepth(text, limit) <= limit;
}

// The same for raw bytes as a file or a pipe gave them.
inline bool nestingWithin(std::span<const std::uint8_t> bytes, int limit = kMaxNesting) {
    return nestingWithin(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), limit);
}

// The same for a JUCE string, whose text is UTF-8 inside.
template <typename Text>
    requires requires(const Text& t) {
        t.toRawUTF8();
        t.getNumBytesAsUTF8();
    }
bool nestingWithin(const Text& text, int limit = kMaxNesting) {
    return nestingWithin(std::string_view(text.toRawUTF8(), text.getNumBytesAsUTF8()), limit);
}

}  // namespace kova::json
