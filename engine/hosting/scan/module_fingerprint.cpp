/*
 * Hashes what the file system reports about a module into one 63-bit number, without reading any
 * file contents. moduleFingerprint checks the path itself, then feeds a Hasher either the size of
 * a single file or, for a folder, the list that BundleWalk collects. The walk recurses between
 * walk and visit, which share one entry counter and one file list, and a failure anywhere in it
 * makes the whole fingerprint not ok rather than partial. The list has to be sorted before it is
 * hashed, because the hash depends on order.
 */
#include "engine/hosting/scan/module_fingerprint.h"

#include <algorithm>
#include <vector>

#include "engine/hosting/scan/plugin_files.h"
#include "kova/platform/files/file_status.h"
#include "kova/platform/files/file_system.h"

namespace kova {

namespace p = kova::platform;

namespace {

constexpr std::size_t kMaxEntries = 16384;
constexpr std::size_t kMaxDepth = 16;
constexpr std::size_t kMaxRelevantFiles = 512;

struct RelevantFile {
    std::u16string relative;
    std::uint64_t size;
    std::uint64_t lastWrite;
};

struct Hasher {
    std::uint64_t hash = kFnvOffsetBasis;
    void byte(std::uint8_t b) {
        hash ^= b;
        hash *= kFnvPrime;
    }
    // Takes the low byte first, by shifts, so that the result does not depend on the machine's
    // byte order.
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
};

std::u16string foldRelative(std::u16string relative) {
    for (char16_t& c : relative) {
        if (c == u'\\') c = u'/';
        else if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    }
    return relative;
}

bool endsWith(const std::u16string& text, const char* suffix) {
    std::u16string wide;
    for (const char* s = suffix; *s; ++s) wide.push_back(static_cast<char16_t>(*s));
    return text.size() >= wide.size() && text.compare(text.size() - wide.size(), wide.size(), wide) == 0;
}

// Expects the output of foldRelative: the names and suffixes compared here are lower case with
// forward slashes, so an unfolded path could be missed.
bool isRelevant(const std::u16string& folded) {
    if (folded == u"contents/resources/moduleinfo.json" || folded == u"contents/moduleinfo.json") return true;
    for (const char* suffix : kWindowsBundleBinarySuffixes) {
        if (endsWith(folded, suffix)) return true;
    }
    return endsWith(folded, kPlatformBundleBinarySuffix);
}

class BundleWalk {
public:
    explicit BundleWalk(const std::u16string& root) : root_(root) {}

    // False when the walk fails.
    bool walk(const std::u16string& folder, const std::u16string& relativeFolder, std::size_t depth) {
        p::WIN32_FIND_DATAW data{};
        const std::u16string pattern = folder + u"\\*";
        p::HANDLE find = p::FindFirstFileW(pattern.c_str(), &data);
        if (find == p::INVALID_HANDLE_VALUE) return false;
        std::vector<std::u16string> names;
        do {
            const std::u16string name = data.cFileName;
            if (name != u"." && name != u"..") names.push_back(name);
        } while (p::FindNextFileW(find, &data));
        // The loop ends on an error as well as at the end of the folder, and the last error tells
        // the two apart. It is read before FindClose, which may change it.
        const bool listed = p::GetLastError() == p::ERROR_NO_MORE_FILES;
        p::FindClose(find);
        if (!listed) return false;
        for (const std::u16string& name : names) {
            if (!visit(folder + u"\\" + name, relativeFolder.empty() ? name : relativeFolder + u"/" + name, depth)) {
                return false;
            }
        }
        return true;
    }

    std::vector<RelevantFile>& files() { return files_; }

private:
    bool visit(const std::u16string& path, const std::u16string& relative, std::size_t depth) {
        // Counts relevant and irrelevant entries alike: the 16384th passes, the 16385th fails the
        // walk.
        if (++visited_ > kMaxEntries) return false;
        // Entries directly in the bundle have depth 0, so one at depth 16 passes and one at depth
        // 17 fails.
        if (depth > kMaxDepth) return false;
        p::FILE_STATUS_INFO own{};
        if (!p::GetFileStatusW(path.c_str(), p::FALSE, &own)) return false;
        const std::u16string folded = foldRelative(relative);
        const bool relevant = isRelevant(folded);
        // Tested before the folder case, so that a link to a folder is not entered and a cycle of
        // links cannot trap the walk.
        if (own.type == p::FileType::Symlink) return !relevant;
        if (own.type == p::FileType::Directory) return walk(path, relative, depth + 1);
        if (own.type != p::FileType::Regular || !relevant) return true;
        if (files_.size() >= kMaxRelevantFiles) return false;
        p::FILE_STATUS_INFO target{};
        if (!p::GetFileStatusW(path.c_str(), p::TRUE, &target) || target.type != p::FileType::Regular) return false;
        if (folded.empty() || folded == u"." || folded.rfind(u"../", 0) == 0) return false;
        files_.push_back(RelevantFile{folded, target.size, target.lastWriteTime});
        return true;
    }

    std::u16string root_;
    std::size_t visited_ = 0;
    std::vector<RelevantFile> files_;
};

}  // namespace

ModuleFingerprint moduleFingerprint(const std::u16string& path) {
    ModuleFingerprint none;
    p::FILE_STATUS_INFO own{};
    if (path.empty() || !p::GetFileStatusW(path.c_str(), p::FALSE, &own)) return none;
    if (own.type == p::FileType::Symlink) return none;
    p::FILE_STATUS_INFO target{};
    if (!p::GetFileStatusW(path.c_str(), p::TRUE, &target)) return none;
    Hasher h;
    h.u64(target.lastWriteTime);
    if (own.type == p::FileType::Regular) {
        // The tag, 0x01 here and 0x02 below, keeps the input of a file apart from that of a
        // folder.
        h.byte(0x01);
        h.u64(target.size);
    } else if (own.type == p::FileType::Directory) {
        h.byte(0x02);
        BundleWalk walk(path);
        if (!walk.walk(path, std::u16string(), 0)) return none;
        std::vector<RelevantFile>& files = walk.files();
        // char16_t compares as unsigned code units, a proper prefix first.
        std::sort(files.begin(), files.end(),
                  [](const RelevantFile& a, const RelevantFile& b) { return a.relative < b.relative; });
        // The count and each path's length go in ahead of the data, so that the end of one field
        // cannot be read as the start of the next.
        h.u64(files.size());
        for (const RelevantFile& f : files) {
            h.u64(f.relative.size());
            for (char16_t unit : f.relative) {
                h.byte(static_cast<std::uint8_t>(unit & 0xFF));
                h.byte(static_cast<std::uint8_t>(unit >> 8));
            }
            h.u64(f.size);
            h.u64(f.lastWrite);
        }
    } else {
        return none;
    }
    ModuleFingerprint result;
    result.ok = true;
    // Clearing the top bit and moving 0 to 1 keeps the value in the range the header promises: a
    // hash of 0x8000000000000000 becomes 0 here, then 1.
    result.value = h.hash & 0x7FFFFFFFFFFFFFFFull;
    if (result.value == 0) result.value = 1;
    return result;
}

}  // namespace kova
