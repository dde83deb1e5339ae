/*
 * Decides whether a text is an acceptable full path to a plug-in module, derives a readable name
 * from a path and converts between UTF-8 and UTF-16. The path check works on the text alone and
 * never touches the disk. pluginPathMatchesFormat builds on it, adding the extensions each format
 * allows.
 */
#include "engine/process/plugin_paths.h"

#include "kova/platform/text.h"

namespace kova {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Folds ASCII letters only, independent of locale; the bytes of other UTF-8 characters must match
// exactly.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    std::string_view tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (lowerAscii(tail[i]) != lowerAscii(suffix[i])) return false;
    }
    return true;
}

// Bytes from 0x80 up pass, so UTF-8 names are accepted. The colon is refused because the drive's
// own colon is checked separately, before the scan starts.
bool isForbiddenPathByte(unsigned char b) {
    if (b < 0x20 || b == 0x7F) return true;
    switch (b) {
        case '"':
        case '*':
        case '<':
        case '>':
        case '?':
        case '|':
        case ':': return true;
        default: return false;
    }
}

bool hasModuleExtension(std::string_view path) {
    return endsWithNoCase(path, ".vst3") || endsWithNoCase(path, ".clap") || endsWithNoCase(path, ".dll");
}

}  // namespace

bool isCanonicalPluginPath(std::string_view path) {
    // Eight bytes is the shortest full path with a named module, as in "C:\a.dll".
    if (path.size() < 8 || path.size() > 4096) return false;
    if (!isAsciiLetter(path[0]) || path[1] != ':' || !isSeparator(path[2])) return false;
    std::size_t start = 3;
    while (true) {
        std::size_t end = start;
        while (end < path.size() && !isSeparator(path[end])) {
            if (isForbiddenPathByte(static_cast<unsigned char>(path[end]))) return false;
            ++end;
        }
        std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        // Windows drops trailing dots and spaces from a name, so allowing them would give one file
        // several spellings.
        if (component.back() == ' ' || component.back() == '.') return false;
        if (end == path.size()) break;
        start = end + 1;  // a separator at the very end leaves an empty last component
    }
    return hasModuleExtension(path);
}

bool pluginPathMatchesFormat(std::string_view format, std::string_view path) {
    if (!isCanonicalPluginPath(path)) return false;
    // A "vst3" module may also be a plain .dll, while "clap" has a single extension.
    if (format == "vst3") return endsWithNoCase(path, ".vst3") || endsWithNoCase(path, ".dll");
    if (format == "clap") return endsWithNoCase(path, ".clap");
    return false;
}

std::string pluginDisplayNameFromPath(std::string_view path, std::string_view fallback) {
    std::string_view name = path.empty() ? fallback : path;
    std::size_t sep = name.find_last_of("\\/");
    // When the text ends in a separator nothing follows it, so the whole text is kept instead of
    // an empty name.
    if (sep != std::string_view::npos && sep + 1 < name.size()) name.remove_prefix(sep + 1);
    std::size_t dot = name.rfind('.');
    // Only module extensions are cut: "C:\fx\Echo.vst3" gives "Echo", but "Echo.v2" stays whole. A
    // name that is just ".dll" becomes empty and gets the fixed text below.
    if (dot != std::string_view::npos) {
        std::string_view ext = name.substr(dot);
        if (ext.size() == 5 && (endsWithNoCase(ext, ".vst3") || endsWithNoCase(ext, ".clap"))) name = name.substr(0, dot);
        else if (ext.size() == 4 && endsWithNoCase(ext, ".dll")) name = name.substr(0, dot);
    }
    if (name.empty()) return "Hosted audio component";
    return std::string(name);
}

std::string toUtf8(std::u16string_view text) {
    std::string out;
    if (text.empty() || !platform::utf16ToUtf8(text, out)) return {};
    return out;
}

std::u16string fromUtf8(std::string_view text) {
    std::u16string out;
    if (text.empty() || !platform::utf8ToUtf16(text, out)) return {};
    return out;
}

}  // namespace kova
