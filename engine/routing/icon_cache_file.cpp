/*
 * Names, reads and writes the icon cache files. A requested path is hashed into a file name, and
 * the executable's size and write time form a header that a stored file must begin with, so a
 * changed executable makes the old entry a miss. Failures stay quiet: a read gives an empty
 * string, and a write leaves no new entry.
 */
#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "engine/ipc/transport/text_conversion.h"
#include "engine/process/persistence/fnv1a64.h"
#include "engine/routing/icon_cache_file.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_streams.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/processes/process.h"

namespace kova {

namespace p = kova::platform;

std::u16string iconCacheDir() {
    bool found = false;
    const std::u16string local = p::environmentVariable(u"LOCALAPPDATA", &found);
    if (!found || local.empty()) return {};
    return local + u"\\KOVA\\icon-cache";
}

// The path is hashed as given, so two spellings of one path get two files.
std::u16string iconCachePath(const std::u16string& dir, const std::string& requestPath) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.txt", static_cast<unsigned long long>(fnv1a64(requestPath)));
    return dir + u"\\" + utf8ToWide(name);
}

// Accepts the form iconCachePath prints; upper-case hex is refused because "%016llx" writes lower
// case.
bool isIconCacheFileName(std::u16string_view name) {
    constexpr std::u16string_view kTxt = u".txt";
    if (name.size() != 16 + kTxt.size() || name.substr(16) != kTxt) return false;
    for (const char16_t c : name.substr(0, 16))
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
    return true;
}

// Cuts at the last dot when only digits follow: "x.txt.4120" gives "x.txt", while "x.txt" gives
// nothing. The result is a view into `name` and lives no longer than its text.
std::u16string_view iconCacheTemporaryTarget(std::u16string_view name) {
    const std::size_t dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos || dot + 1 == name.size()) return {};
    for (const char16_t c : name.substr(dot + 1))
        if (c < u'0' || c > u'9') return {};
    return name.substr(0, dot);
}

std::string iconCacheHeader(const IconFileKey& key) {
    // Two 20-digit numbers with the fixed text and the NUL take 56 bytes, so 64 suffice.
    char header[64];
    std::snprintf(header, sizeof header, "kova-icon-v1 %llu %llu\n", static_cast<unsigned long long>(key.fileSize),
                  static_cast<unsigned long long>(key.lastWriteTime));
    return header;
}

std::string readIconCacheFile(const std::u16string& path, const std::string& header) {
    std::ifstream in;
    if (!p::openFileStream(in, path.c_str(), std::ios::in | std::ios::binary)) return {};
    std::string content;
    char chunk[8192];
    // The last, shorter chunk makes read() fail, yet gcount() still reports its bytes.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        content.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (content.size() > kIconCacheFileLimit) return {};
    }
    return iconFromCacheContent(content, header);
}

void writeIconCacheFile(const std::u16string& dir, const std::u16string& path, const std::string& header,
                        const std::string& icon) {
    p::CreateDirectoryW(dir.c_str(), nullptr);  // the folder may exist already
    // The thread id keeps two threads that write the same entry from sharing one temporary.
    const std::u16string temporary = path + u"." + utf8ToWide(std::to_string(p::GetCurrentThreadId()));
    std::ofstream out;
    const bool opened = p::openFileStream(out, temporary.c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
    if (opened) {
        out << header << icon;
        out.flush();
    }
    if (!opened || !out) {
        // Closed first, since Windows may refuse to delete a file that is still open.
        out.close();
        p::DeleteFileW(temporary.c_str());
        return;
    }
    out.close();
    if (!p::MoveFileExW(temporary.c_str(), path.c_str(), p::MOVEFILE_REPLACE_EXISTING)) p::DeleteFileW(temporary.c_str());
}

}  // namespace kova
