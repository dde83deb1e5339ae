// The text rules of the setup's paths and build numbers: no system state, so that the
// install script's arguments can be fuzzed.
#include <cstdint>

#include "steam_setup/setup_paths.h"

namespace kova::steam_setup {

namespace {

bool isAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The backslash is absent because it separates the components. The colon is refused, so after the
// drive prefix no stream name such as "a:b" gets through.
bool isRefusedCharacter(char16_t c) {
    return c < 32 || c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' || c == u'>' || c == u'?' ||
           c == u'|';
}

}  // namespace

bool isPlainLocalDirectoryPath(std::u16string_view path) {
    // Four units is the shortest path with a component, as in "C:\x"; a bare root such as "C:\" is
    // refused.
    if (path.size() < 4 || path.size() > kMaxDirectoryPathUnits) return false;
    if (!isAsciiLetter(path[0]) || path[1] != u':' || path[2] != u'\\') return false;
    for (std::size_t i = 3; i < path.size(); ++i) {
        if (isRefusedCharacter(path[i])) return false;
    }
    std::size_t start = 3;
    while (true) {
        std::size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        const std::u16string_view component = path.substr(start, end - start);
        // An empty component comes from a doubled or a trailing backslash: in "C:\a\" the last
        // start is 5, the path's size. Windows drops a trailing dot or space, so "a." would name
        // the folder "a".
        if (component.empty() || component == u"." || component == u".." || component.back() == u' ' ||
            component.back() == u'.')
            return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

bool parseDriverBuild(std::u16string_view text, std::uint32_t& build) {
    // Ten digits is the length of 4294967295, so the 64-bit sum below cannot overflow. Refusing a
    // leading zero gives each build one spelling.
    if (text.empty() || text.size() > 10 || text[0] == u'0') return false;
    std::uint64_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - u'0');
    }
    // Ten digits can still be too many: 9999999999 is refused here, with build left unchanged.
    if (value < 1 || value > 0xFFFFFFFFull) return false;
    build = static_cast<std::uint32_t>(value);
    return true;
}

bool isBuildFolderName(std::u16string_view text) {
    std::uint32_t ignored = 0;
    return parseDriverBuild(text, ignored);
}

}  // namespace kova::steam_setup
