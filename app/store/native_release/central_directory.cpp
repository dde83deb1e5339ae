/*
 * Reads a ZIP archive's central directory through a caller's read function and returns one
 * CentralEntry per file, in stored order. walkCentralDirectory finds the end record at the
 * archive's tail, takes count, size and offset from it or from the zip64 record, then loads the
 * directory whole and steps through its headers. Each number taken from the archive is checked
 * against the bytes at hand before it is used to read or allocate. The checks rely on fail not
 * returning.
 */
#include "app/store/native_release/central_directory.h"

#include <algorithm>
#include <cstring>

#include "app/store/native_release/strict_json.h"

namespace kova::native_release::detail {

namespace {

constexpr std::uint32_t kEndRecord = 0x06054b50u;
constexpr std::uint32_t kZip64Locator = 0x07064b50u;
constexpr std::uint32_t kZip64EndRecord = 0x06064b50u;
constexpr std::uint32_t kCentralHeader = 0x02014b50u;
constexpr std::size_t kEndRecordSize = 22;
// The comment's length is a 16-bit field, so it cannot be longer.
constexpr std::size_t kMaxComment = 65535;
// The directory is held whole while it is walked: 4096 entries with the longest names and
// their extra fields stay well inside this.
constexpr std::uint64_t kMaxDirectoryBytes = 4u << 20;

// Goes from the highest byte down, so 50 4b 05 06 becomes 0x06054b50; count may be at most 8.
std::uint64_t little(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

std::vector<CentralEntry> walkCentralDirectory(const ArchiveRead& read, std::uint64_t archiveSize,
                                               std::uint64_t maxEntries) {
    if (archiveSize < kEndRecordSize) fail("zip_open");
    // The end record sits in the last 22 bytes plus at most a 65535-byte comment.
    const std::uint64_t tailSize = std::min<std::uint64_t>(archiveSize, kEndRecordSize + kMaxComment);
    std::vector<unsigned char> tail(tailSize);
    if (!read(archiveSize - tailSize, tail.data(), tail.size())) fail("zip_open");
    // One past the last place the record can start, because the loop lowers it before use: a
    // 22-byte archive starts at 1 and tests only offset 0.
    std::size_t at = tail.size() - kEndRecordSize + 1;
    bool found = false;
    while (at-- > 0) {
        // The signature could also occur inside the comment, so the record's comment must end
        // exactly at the end of the archive.
        if (little(&tail[at], 4) == kEndRecord && at + kEndRecordSize + little(&tail[at + 20], 2) == tail.size()) {
            found = true;
            break;
        }
    }
    if (!found) fail("zip_open");
    const std::uint64_t endOffset = archiveSize - tailSize + at;
    std::uint64_t count = little(&tail[at + 10], 2);
    std::uint64_t directorySize = little(&tail[at + 12], 4);
    std::uint64_t directoryOffset = little(&tail[at + 16], 4);
    if (little(&tail[at + 4], 2) != 0 || little(&tail[at + 6], 2) != 0 || little(&tail[at + 8], 2) != count) {
        fail("zip_open");  // multi-disk archives
    }
    // A field with all bits set means that the real value is in the zip64 record, which is found
    // through the 20-byte locator directly before the end record.
    if (count == 0xFFFF || directorySize == 0xFFFFFFFFu || directoryOffset == 0xFFFFFFFFu) {
        unsigned char locator[20];
        if (endOffset < sizeof locator || !read(endOffset - sizeof locator, locator, sizeof locator) ||
            little(locator, 4) != kZip64Locator) {
            fail("zip_open");
        }
        const std::uint64_t recordOffset = little(locator + 8, 8);
        unsigned char record[56];
        // Written as a subtraction because recordOffset is any 64-bit value from the archive, and
        // adding 56 to it could wrap round.
        if (recordOffset > archiveSize || archiveSize - recordOffset < sizeof record ||
            !read(recordOffset, record, sizeof record) || little(record, 4) != kZip64EndRecord) {
            fail("zip_open");
        }
        count = little(record + 32, 8);
        directorySize = little(record + 40, 8);
        directoryOffset = little(record + 48, 8);
    }
    if (count == 0 || count > maxEntries) fail("zip_entry_bound");
    // The first test keeps the subtraction in the second from going below zero; the size limit
    // bounds the allocation that follows.
    if (directoryOffset > archiveSize || directorySize > archiveSize - directoryOffset ||
        directorySize > kMaxDirectoryBytes) {
        fail("zip_open");
    }
    std::vector<unsigned char> directory(directorySize);
    if (directorySize > 0 && !read(directoryOffset, directory.data(), directory.size())) fail("zip_open");

    std::vector<CentralEntry> entries;
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // 46 bytes is the fixed part of a header. The subtraction cannot wrap, as pos only
        // advances by lengths already checked.
        if (directory.size() - pos < 46 || little(&directory[pos], 4) != kCentralHeader) fail("zip_open");
        const unsigned char* h = &directory[pos];
        CentralEntry entry;
        entry.flags = static_cast<std::uint16_t>(little(h + 8, 2));
        entry.method = static_cast<std::uint16_t>(little(h + 10, 2));
        entry.crc = static_cast<std::uint32_t>(little(h + 16, 4));
        entry.compressedSize = little(h + 20, 4);
        entry.uncompressedSize = little(h + 24, 4);
        const std::size_t nameLength = little(h + 28, 2);
        const std::size_t extraLength = little(h + 30, 2);
        const std::size_t commentLength = little(h + 32, 2);
        entry.externalAttributes = static_cast<std::uint32_t>(little(h + 38, 4));
        entry.localHeaderOffset = little(h + 42, 4);
        // Three 16-bit lengths add up to at most 196605, so the sum cannot overflow.
        if (directory.size() - pos - 46 < nameLength + extraLength + commentLength) fail("zip_open");
        entry.storedName.assign(reinterpret_cast<const char*>(h + 46), nameLength);
        // The zip64 extra field holds, in this order, whichever of the three values is full.
        const unsigned char* extra = h + 46 + nameLength;
        std::size_t e = 0;
        while (extraLength - e >= 4) {
            const std::uint64_t id = little(extra + e, 2);
            const std::size_t length = little(extra + e + 2, 2);
            if (extraLength - e - 4 < length) fail("zip_open");
            if (id == 0x0001) {
                std::size_t z = 0;
                for (std::uint64_t* field : {&entry.uncompressedSize, &entry.compressedSize, &entry.localHeaderOffset}) {
                    // A value that is not full takes no room in the field: if only the offset is
                    // full, its 8 bytes come first, at z = 0.
                    if (*field != 0xFFFFFFFFu) continue;
                    if (length - z < 8) fail("zip_open");
                    *field = little(extra + e + 4 + z, 8);
                    z += 8;
                }
            }
            // Skips fields with other ids as well; fewer than 4 bytes left over cannot hold a
            // field header and are ignored.
            e += 4 + length;
        }
        entries.push_back(std::move(entry));
        pos += 46 + nameLength + extraLength + commentLength;
    }
    return entries;
}

}  // namespace kova::native_release::detail
