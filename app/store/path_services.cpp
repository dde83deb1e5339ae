/*
 * Asks Windows for the path behind an open handle, and cuts path text without touching the disk.
 * Both text functions accept either slash, and pathParentPath relies on rootLength to know where
 * it must stop.
 */
#include "app/store/path_services.h"

#include "kova/platform/files/file_identity.h"

namespace {

constexpr std::size_t kFinalPathUnits = 32768;

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }
bool isLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The length of the root (root name and root directory) at the path's start.
std::size_t rootLength(std::u16string_view path) {
    std::size_t at = 0;
    // For "\\?\C:\a" the prefix takes 4 units, the drive 2 and the separator 1, so the root is 7
    // units long.
    if (path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) && (path[2] == u'?' || path[2] == u'.') &&
        isSeparator(path[3])) {
        at = 4;
        if (path.size() >= at + 2 && isLetter(path[at]) && path[at + 1] == u':') at += 2;
    } else if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
        // "\\server": the server name belongs to the root name.
        at = 2;
        while (at < path.size() && !isSeparator(path[at])) ++at;
    } else if (path.size() >= 2 && isLetter(path[0]) && path[1] == u':') {
        at = 2;
    }
    while (at < path.size() && isSeparator(path[at])) ++at;
    return at;
}

}  // namespace

std::u16string getFinalPathByHandle(kova::platform::HANDLE handle) {
    std::u16string buffer(kFinalPathUnits, u'\0');
    const kova::platform::DWORD n =
        kova::platform::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<kova::platform::DWORD>(kFinalPathUnits), 0);
    // When the buffer is too small the call returns the size it needs, so a large result means no
    // path was written.
    if (n == 0 || n >= kFinalPathUnits) return {};
    buffer.resize(n);
    return buffer;
}

bool pathIsAbsolute(std::u16string_view path) {
    // "C:a" fails here, because without the separator it depends on the drive's current folder.
    if (path.size() >= 3 && isLetter(path[0]) && path[1] == u':' && isSeparator(path[2])) return true;
    return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

std::u16string pathParentPath(std::u16string_view path) {
    const std::size_t root = rootLength(path);
    // "C:\" is all root and comes back whole, while "C:\a\b" becomes "C:\a" and "C:\a" becomes
    // "C:\".
    if (path.size() <= root) return std::u16string(path);
    std::size_t end = path.size();
    while (end > root && !isSeparator(path[end - 1])) --end;  // the last element
    while (end > root && isSeparator(path[end - 1])) --end;   // the separators before it
    return std::u16string(path.substr(0, end));
}
