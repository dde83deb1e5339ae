/*
 * Checks application ids by their text alone, without looking at the file system, and reduces a
 * route request's list to distinct ids. The request check tests the cable and the list size first,
 * then passes each id to the path check, which splits it at "/" and tests every segment. The first
 * refusal empties the output, so a caller gets a complete list or none.
 */
#include "engine/ipc/device_handlers/route_request.h"

#include <algorithm>

#include "engine/process/persistence/json.h"

namespace kova {

namespace {

constexpr std::size_t kMaxRouteApps = 256;

bool isValidSegment(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    // Windows drops trailing spaces and dots from names, so "app.exe." would be a second spelling
    // of "app.exe".
    if (segment.back() == ' ' || segment.back() == '.') return false;
    for (const char c : segment) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
        if (c >= 'A' && c <= 'Z') return false;
        switch (c) {
            case '"':
            case '*':
            case ':':
            case '<':
            case '>':
            case '?':
            case '|':
            case '\\':
                return false;
            default:
                break;
        }
    }
    return true;
}

}  // namespace

bool isCanonicalAppId(std::string_view text) {
    // The shortest id that fits is "c:/a.exe" with 8 characters. The test also keeps the reads of
    // text[0] to text[2] in range.
    if (text.size() < 8 || lengthAgainstLimit(text) > 4096) return false;
    std::size_t start = 0;
    bool share = false;
    if (text[0] >= 'a' && text[0] <= 'z' && text[1] == ':' && text[2] == '/') {
        start = 3;
    } else if (text[0] == '/' && text[1] == '/' && text[2] != '/' && text[2] != '?' && text[2] != '.') {
        start = 2;
        share = true;
    } else {
        return false;
    }
    std::size_t segments = 0;
    std::size_t position = start;
    for (;;) {
        const std::size_t slash = text.find('/', position);
        const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
        // A doubled or trailing slash yields an empty segment and is refused here.
        if (!isValidSegment(text.substr(position, end - position))) return false;
        ++segments;
        if (slash == std::string_view::npos) break;
        position = slash + 1;
    }
    // A share path needs server, share and file, so "//srv/app.exe" with two segments is refused.
    if (share && segments < 3) return false;
    return text.ends_with(".exe");
}

bool normalizeRouteRequest(std::uint32_t cable, const std::vector<std::string>& appIds,
                           std::vector<std::string>& out, std::string* error) {
    out.clear();
    auto refuse = [&](const char* text) {
        out.clear();
        if (error != nullptr) *error = text;
        return false;
    };
    if (cable >= 10) return refuse("cable index is out of range");
    if (appIds.size() > kMaxRouteApps) return refuse("too many applications in one route request");
    for (const std::string& id : appIds) {
        if (!isCanonicalAppId(id)) return refuse("application id is not a canonical executable path");
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return true;
}

}  // namespace kova
