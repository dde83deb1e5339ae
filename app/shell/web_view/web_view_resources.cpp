/*
 * Answers the web view's requests with files from the UI folder. serveResource first has
 * resolveResourcePath turn the request into a Windows path below the root, then maps it to a host
 * path, resolves links and tests the containment again on the result. Only then are the size
 * checked and the bytes read, and the MIME type follows from the name's extension. File access
 * goes through the functions in ResourceFiles, of which system() supplies the real ones. A failing
 * step ends in an empty optional.
 */
#include "app/shell/web_view/web_view_resources.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "kova/platform/processes/process_info.h"
#include "kova/platform/world.h"

namespace kova::shell {
namespace {

bool isSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

// Folds only A to Z, so other letters must match exactly in the prefix test.
char16_t lower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// "C:\a\b\..\c" → "C:\a\c": the drive and its segments, climbing no higher than the drive.
std::optional<std::u16string> normaliseDrivePath(const std::u16string& path) {
    // Only a letter and a colon are accepted as the start, so a network path such as
    // "\\host\share" gives nothing.
    if (path.size() < 2 || path[1] != u':' || !((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')))
        return std::nullopt;
    std::vector<std::u16string> segments;
    std::u16string segment;
    // Runs at each separator and once at the end. Empty and "." segments vanish, and a ".." with
    // nothing left to remove fails the whole path instead of stopping at the drive: "C:\a\..\.."
    // is refused.
    auto flush = [&]() -> bool {
        if (segment == u"..") {
            if (segments.empty())
                return false;
            segments.pop_back();
        } else if (!segment.empty() && segment != u".") {
            segments.push_back(segment);
        }
        segment.clear();
        return true;
    };
    // Starts behind the colon, so "C:a" and "C:\a" both come out as "C:\a".
    for (std::size_t i = 2; i < path.size(); ++i) {
        if (isSeparator(path[i])) {
            if (!flush())
                return std::nullopt;
        } else {
            segment.push_back(path[i]);
        }
    }
    if (!flush())
        return std::nullopt;
    std::u16string out = path.substr(0, 2);
    for (const auto& s : segments)
        out += u"\\" + s;
    return out;
}

bool startsWithNoCase(const std::u16string& text, const std::u16string& prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i]))
            return false;
    return true;
}

// Code point by code point: JUCE's own UTF-16 conversion under-counts some texts with
// characters beyond the basic plane.
std::u16string toWide(const juce::String& text) {
    std::u16string out;
    for (auto p = text.getCharPointer(); !p.isEmpty();) {
        const auto c = static_cast<std::uint32_t>(p.getAndAdvance());
        // Characters above 0xffff become a surrogate pair: 0x1f600 less 0x10000 is 0xf600, giving
        // 0xd83d and 0xde00.
        if (c >= 0x10000 && c <= 0x10ffff) {
            out.push_back(static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

}  // namespace

juce::String mimeTypeForExtension(const juce::String& extension) {
    static const std::pair<const char*, const char*> table[] = {
        {".html", "text/html"},        {".htm", "text/html"},        {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},         {".json", "application/json"},
        {".map", "application/json"},  {".svg", "image/svg+xml"},    {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
        {".webp", "image/webp"},       {".ico", "image/x-icon"},     {".woff2", "font/woff2"},
        {".woff", "font/woff"},        {".ttf", "font/ttf"},         {".otf", "font/otf"},
        {".wasm", "application/wasm"}};
    // The extension is expected with its dot; an empty or unknown one gets the general binary
    // type.
    const juce::String lowered = extension.toLowerCase();
    for (const auto& [ext, type] : table)
        if (lowered == ext)
            return type;
    return "application/octet-stream";
}

std::optional<std::u16string> resolveResourcePath(const std::u16string& windowsRoot, const juce::String& requestPath) {
    juce::String path = requestPath;
    // Only one slash is removed, so "//x" stays rooted and is refused below. "/app.js?v=2" becomes
    // "app.js", and "/" or "/?v=2" becomes "index.html".
    if (path.startsWithChar('/'))
        path = path.substring(1);
    if (const int query = path.indexOfChar('?'); query >= 0)
        path = path.substring(0, query);
    if (path.isEmpty())
        path = "index.html";
    const std::u16string relative = toWide(path);
    // A rooted path, a drive, a stream name or a NUL names no child of the folder.
    if (isSeparator(relative.front()) || relative.find(u':') != std::u16string::npos ||
        relative.find(u'\0') != std::u16string::npos)
        return std::nullopt;
    const auto root = normaliseDrivePath(windowsRoot);
    if (!root)
        return std::nullopt;
    const auto full = normaliseDrivePath(*root + u"\\" + relative);
    if (!full || full->size() <= root->size() + 1 || !startsWithNoCase(*full, *root + u"\\"))
        return std::nullopt;
    return full;
}

ResourceFiles ResourceFiles::system() {
    ResourceFiles files;
    files.map = [](const std::u16string& windowsPath) {
        std::string host;
        return platform::mapWindowsPath(windowsPath, host) ? host : std::string();
    };
    // realpath follows links and needs an existing target, so a missing file yields an empty
    // string, which locate treats as not found.
    files.finalPath = [](const std::string& hostPath) {
        char resolved[PATH_MAX];
        return !hostPath.empty() && ::realpath(hostPath.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
    };
    // Only regular files have a size here; a folder counts as not found.
    files.fileSize = [](const std::string& hostPath) -> std::optional<std::int64_t> {
        struct stat info {};
        if (hostPath.empty() || ::stat(hostPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return std::nullopt;
        return static_cast<std::int64_t>(info.st_size);
    };
    files.read = [](const std::string& hostPath) -> std::optional<std::vector<std::byte>> {
        // Opened at the end so that tellg gives the size; the seek back to the start must come
        // before the read.
        std::ifstream in(hostPath, std::ios::binary | std::ios::ate);
        if (!in)
            return std::nullopt;
        const auto size = static_cast<std::size_t>(in.tellg());
        std::vector<std::byte> data(size);
        in.seekg(0);
        if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size)))
            return std::nullopt;
        return data;
    };
    return files;
}

std::optional<ServedResource> serveResource(const std::u16string& windowsRoot, const juce::String& requestPath,
                                            const ResourceFiles& files) {
    const auto root = normaliseDrivePath(windowsRoot);
    if (!root)
        return std::nullopt;
    // A file of the folder, or a link in it, counts only when what it finally names lies inside.
    const auto locate = [&](const std::u16string& windowsPath) -> std::optional<std::pair<std::string, std::int64_t>> {
        const std::string hostRoot = files.map(*root);
        // The world finds names whatever their case, as Windows does.
        const std::string final = files.finalPath(files.map(windowsPath));
        const std::string finalRoot = files.finalPath(hostRoot);
        // The character after the root must be "/": with "/srv/ui" as root, "/srv/ui2/a" shares
        // the prefix but is refused. Both sides are resolved paths, so links in the root itself do
        // not upset the comparison.
        if (finalRoot.empty() || final.size() <= finalRoot.size() + 1 || final.compare(0, finalRoot.size(), finalRoot) != 0 ||
            final[finalRoot.size()] != '/')
            return std::nullopt;
        const auto size = files.fileSize(final);
        if (!size)
            return std::nullopt;
        return std::make_pair(final, *size);
    };
    // A path refused here gets no second chance; only an acceptable path that names no file
    // reaches the fallback below.
    auto windowsPath = resolveResourcePath(windowsRoot, requestPath);
    if (!windowsPath)
        return std::nullopt;
    auto found = locate(*windowsPath);
    if (!found) {
        // A client-side route (no "." anywhere) loads the page's entry.
        juce::String path = requestPath.upToFirstOccurrenceOf("?", false, false);
        // "/settings/audio" falls back to the entry page, while "/missing.js" gives nothing, so a
        // lost script is not answered with HTML. Dots in the query do not count.
        if (path.containsChar('.'))
            return std::nullopt;
        // Replacing windowsPath also makes the MIME type below that of index.html instead of the
        // route's.
        windowsPath = resolveResourcePath(windowsRoot, "index.html");
        if (!windowsPath)
            return std::nullopt;
        found = locate(*windowsPath);
        if (!found)
            return std::nullopt;
    }
    const std::string host = found->first;
    const auto size = std::optional<std::int64_t>(found->second);
    // Tested before reading, so an oversized file is not loaded into memory.
    if (*size > kMaxResourceBytes)
        return std::nullopt;
    auto data = files.read(host);
    if (!data)
        return std::nullopt;
    const std::u16string& name = *windowsPath;
    // A dot counts only after the last separator: "C:\my.ui\readme" has no extension. The name is
    // the requested one, not that of a link's target.
    const auto lastSeparator = name.find_last_of(u"\\");
    const auto dot = name.find_last_of(u'.');
    juce::String extension;
    if (dot != std::u16string::npos && (lastSeparator == std::u16string::npos || dot > lastSeparator))
        extension = juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(name.c_str() + dot)));
    return ServedResource{std::move(*data), mimeTypeForExtension(extension)};
}

std::u16string uiFolderBesideProgram() {
    char16_t buffer[32768];
    const platform::DWORD length = platform::GetModuleFileNameW(nullptr, buffer, 32768);
    std::u16string program(buffer, length);
    const auto separator = program.find_last_of(u"\\/");
    if (separator == std::u16string::npos)
        return u"";
    return program.substr(0, separator) + u"\\ui";
}

}  // namespace kova::shell
