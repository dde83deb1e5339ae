/*
 * Unpacks an open zip stream into a staging folder that is emptied and made anew first. The
 * entries are visited once, in index order, and each must pass the size limits, the name check and
 * the duplicate check before anything of it is written. A refusal can therefore come after earlier
 * entries are already on disk, so extractPackage removes the whole staging folder when
 * extractEntries fails. The copy buffer, the names seen, the running size total and the last
 * parent folder made are carried from one entry to the next.
 */
#include "updater/package/package_extract.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "kova/platform/crt/crt_streams.h"
#include "kova/platform/files/file_system.h"
#include "updater/recovery/file_tree.h"
#include "updater/package/entry_names.h"
#include "updater/package/zip_stream_source.h"
#include "updater/log/updater_log.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;

constexpr std::size_t kCopyBlock = 1u << 20;

// Makes the key under which entry names are compared: "Readme.txt" and "README.TXT" both become
// "readme.txt". Characters other than A to Z stay as they are.
std::u16string foldAscii(std::u16string_view text) {
    std::u16string folded(text);
    for (char16_t& c : folded) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    return folded;
}

// The folder and its missing parents; entries come parents first, so one creation is the usual case.
bool createFolder(const std::u16string& path) {
    // CreateDirectoryW also fails when the folder already exists, as for "folder/x" after an entry
    // "folder", so the second call settles that case as well as missing parents.
    return p::CreateDirectoryW(path.c_str(), nullptr) != p::FALSE || ensureDirectoryTree(path);
}

bool isDirectoryEntry(zip_t* archive, zip_uint64_t index, const char* name) {
    const std::string_view text(name);
    if (!text.empty() && text.back() == '/') return true;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // An archive may mark a folder by the directory attribute alone, without a trailing slash. If
    // the attributes cannot be read, the entry counts as a file.
    return zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 && (attributes & 0x10u) != 0;
}

// Copies the entry into `out`, never more than it declares: an archive whose entry expands past
// its declared size would otherwise write past the limits that were checked on declarations.
bool copyEntry(zip_t* archive, zip_uint64_t index, std::uint64_t declared, std::FILE* out,
               std::vector<std::uint8_t>& block) {
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (entry == nullptr) return false;
    std::uint64_t written = 0;
    bool ok = true;
    for (;;) {
        // A negative count is a read or decompression error, and a CRC mismatch shows up here too;
        // zero is the end of the entry.
        const zip_int64_t got = zip_fread(entry, block.data(), block.size());
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) break;
        written += static_cast<std::uint64_t>(got);
        // The sum is tested before the write, so the block that crosses the limit does not reach
        // the file: with 10 bytes declared and 100000 held, the first larger read already stops
        // the copy. An entry that ends short of its declaration is accepted.
        if (written > declared ||
            std::fwrite(block.data(), 1, static_cast<std::size_t>(got), out) != static_cast<std::size_t>(got)) {
            ok = false;
            break;
        }
    }
    zip_fclose(entry);
    return ok;
}

// The order matters: fflush hands the C library's buffer to the system, and only then can
// FlushFileBuffers force those bytes to the disk.
bool flushToDisk(std::FILE* out) {
    if (std::fflush(out) != 0) return false;
    const auto handle = reinterpret_cast<p::HANDLE>(p::_get_osfhandle(p::_fileno(out)));
    return handle != p::INVALID_HANDLE_VALUE && p::FlushFileBuffers(handle) != p::FALSE;
}

// One file entry into `outPath`; false after its line. `madeFolder` is the parent folder the
// last entry made: entries of one folder come together, so its creation is checked once.
bool writeFileEntry(zip_t* archive, zip_uint64_t index, std::uint64_t declared, const std::u16string& staging,
                    const std::u16string& relative, const std::u16string& outPath, std::vector<std::uint8_t>& block,
                    std::u16string& madeFolder) {
    // Sanitised names separate folders with backslashes. A name without one lies directly in the
    // staging folder, which exists by now.
    if (const std::size_t slash = relative.rfind(u'\\'); slash != std::u16string::npos) {
        const std::u16string_view folder = std::u16string_view(relative).substr(0, slash);
        if (folder != madeFolder) {
            if (!createFolder(staging + u"\\" + std::u16string(folder))) {
                logLine(u"extract: cannot create parent of \"%s\"", outPath.c_str());
                return false;
            }
            // Remembered only after success, so a run of "lib\a.dll", "lib\b.dll" creates "lib"
            // once.
            madeFolder = std::u16string(folder);
        }
    }
    std::FILE* out = nullptr;
    if (p::_wfopen_s(&out, outPath.c_str(), u"wb") != 0 || out == nullptr) {
        logLine(u"extract: cannot create \"%s\"", outPath.c_str());
        return false;
    }
    bool ok = true;
    if (!copyEntry(archive, index, declared, out, block)) {
        logLine(u"extract: failed extracting \"%s\"", outPath.c_str());
        ok = false;
    } else if (!flushToDisk(out)) {
        logLine(u"extract: could not flush \"%s\" to disk", outPath.c_str());
        ok = false;
    }
    // Runs after a failed copy or flush as well, because a file still open could keep the staging
    // folder from being removed. A failed close fails the entry even when the copy succeeded.
    if (std::fclose(out) != 0) {
        logLine(u"extract: flush/close failed for \"%s\"", outPath.c_str());
        ok = false;
    }
    return ok;
}

bool extractEntries(zip_t* archive, std::u16string_view archivePath, const std::u16string& staging) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    // Zero and the negative error value are both refused here, which also makes the later cast to
    // unsigned valid. The log shows a negative count as 0.
    if (count <= 0 || static_cast<std::uint64_t>(count) > kMaxArchiveEntries) {
        logLine(u"extract: rejecting archive with %u entries (limit %u)",
                static_cast<unsigned>(count < 0 ? 0 : std::min<zip_int64_t>(count, 0xFFFFFFFF)),
                static_cast<unsigned>(kMaxArchiveEntries));
        return false;
    }
    const std::u16string archiveText(archivePath);
    // Files and folders share this set, so a file "a" and a folder "a/" clash.
    std::unordered_set<std::u16string> seen;
    std::vector<std::uint8_t> block(kCopyBlock);
    std::u16string madeFolder;
    std::uint64_t total = 0;
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        // libzip flags which fields it filled in, so name and size are used only once their bits
        // are confirmed. The raw flag hands the name over as stored, without conversion to another
        // encoding.
        if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0 ||
            (stat.valid & ZIP_STAT_SIZE) == 0 || stat.name == nullptr) {
            logLine(u"extract: file_stat failed for entry %u", static_cast<unsigned>(index));
            return false;
        }
        const bool directory = isDirectoryEntry(archive, index, stat.name);
        if (!directory) {
            // The single-entry limit is tested first, which keeps the sum far from overflow. Two
            // entries of 2147483648 bytes bring the total to exactly 4294967296 and pass; a third
            // of 1 byte is refused. Folders are left out because no content is copied for them.
            if (stat.size > kMaxEntryBytes || total + stat.size > kMaxExpandedBytes) {
                logLine(u"extract: rejecting oversized archive entry %u (%llu bytes; expanded total %llu)",
                        static_cast<unsigned>(index), static_cast<unsigned long long>(stat.size),
                        static_cast<unsigned long long>(total));
                return false;
            }
            total += stat.size;
        }
        const std::optional<std::u16string> relative = sanitizeArchiveEntryName(stat.name);
        if (!relative) {
            logLine(u"extract: rejecting unsafe entry name in \"%s\"", archiveText.c_str());
            return false;
        }
        if (!seen.insert(foldAscii(*relative)).second) {
            logLine(u"extract: rejecting duplicate/case-aliased entry \"%s\"", relative->c_str());
            return false;
        }
        const std::u16string outPath = staging + u"\\" + *relative;
        if (directory) {
            if (!createFolder(outPath)) {
                logLine(u"extract: cannot create dir \"%s\"", outPath.c_str());
                return false;
            }
            continue;
        }
        if (!writeFileEntry(archive, index, stat.size, staging, *relative, outPath, block, madeFolder)) return false;
    }
    return true;
}

}  // namespace

bool extractPackage(std::FILE* stream, std::u16string_view archivePath, std::u16string_view stagingPath) {
    const std::u16string staging(stagingPath);
    const std::u16string archiveText(archivePath);
    deleteTree(staging);
    // The outcome is judged by whether the path is gone, so a folder that was not there to begin
    // with passes too.
    if (pathExists(staging)) {
        logLine(u"extract: stale staging directory could not be removed: \"%s\"", staging.c_str());
        return false;
    }
    if (!ensureDirectoryTree(staging)) {
        logLine(u"extract: cannot create \"%s\"", staging.c_str());
        return false;
    }
    // Stays -1 for a null stream or a failed seek, and both then end in the "not a valid zip"
    // refusal below.
    long long size = -1;
    if (stream != nullptr && p::_fseeki64(stream, 0, SEEK_END) == 0) size = p::_ftelli64(stream);
    zip_t* archive = nullptr;
    if (size >= 0 && p::_fseeki64(stream, 0, SEEK_SET) == 0) {
        archive = openZipOverStream(stream, static_cast<std::uint64_t>(size));
    }
    if (archive == nullptr) {
        logLine(u"extract: not a valid zip: \"%s\"", archiveText.c_str());
        return false;
    }
    const bool ok = extractEntries(archive, archivePath, staging);
    // Discarding frees the archive without writing any change back, which suits a source that is
    // only read.
    zip_discard(archive);
    if (!ok) deleteTree(staging);
    return ok;
}

}  // namespace kova::updater
