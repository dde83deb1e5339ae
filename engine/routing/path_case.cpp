#include "engine/routing/path_case.h"

#include "kova/platform/file_system.h"

namespace kova {

namespace p = kova::platform;

namespace {

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

}  // namespace

p::DWORD attributesIgnoringCase(const std::u16string& path, std::u16string* spelling) {
    const p::DWORD direct = p::GetFileAttributesW(path.c_str());
    if (direct != p::INVALID_FILE_ATTRIBUTES || path.size() < 3 || path[1] != u':' || !isSeparator(path[2])) {
        if (spelling) *spelling = direct == p::INVALID_FILE_ATTRIBUTES ? std::u16string() : path;
        return direct;
    }
    // One component at a time from the drive root: a listing matches names without regard to
    // case and gives each as it is spelt.
    std::u16string current = path.substr(0, 2);
    p::DWORD attributes = p::INVALID_FILE_ATTRIBUTES;
    std::size_t at = 2;
    while (at < path.size()) {
        while (at < path.size() && isSeparator(path[at])) ++at;
        std::size_t end = at;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        if (end == at) break;
        const std::u16string component = path.substr(at, end - at);
        if (component.find_first_of(u"*?") != std::u16string::npos || component == u"." || component == u"..")
            return p::INVALID_FILE_ATTRIBUTES;
        p::WIN32_FIND_DATAW found{};
        const p::HANDLE listing = p::FindFirstFileW((current + u"\\" + component).c_str(), &found);
        if (listing == p::INVALID_HANDLE_VALUE) return p::INVALID_FILE_ATTRIBUTES;
        p::FindClose(listing);
        current += u"\\";
        current += found.cFileName;
        attributes = found.dwFileAttributes;
        at = end;
    }
    if (attributes == p::INVALID_FILE_ATTRIBUTES) return attributes;
    // The spelling is checked as a whole, so that a link along the way is judged as usual.
    attributes = p::GetFileAttributesW(current.c_str());
    if (spelling) *spelling = attributes == p::INVALID_FILE_ATTRIBUTES ? std::u16string() : current;
    return attributes;
}

}  // namespace kova
