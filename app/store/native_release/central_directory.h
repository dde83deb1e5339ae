// A short walk of a zip archive's central directory, for what the zip library does not hand
// back faithfully: each entry's stored name bytes (a NUL included), flags, method, attributes
// and sizes. The package rules judge these; the library does the reading and inflating.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kova::native_release::detail {

struct CentralEntry {
    std::string storedName;  // the name bytes as stored
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint32_t externalAttributes = 0;
    std::uint64_t localHeaderOffset = 0;
};

// Reads `size` bytes at `offset` of the archive into `buffer`; false when it cannot.
using ArchiveRead = std::function<bool(std::uint64_t offset, void* buffer, std::size_t size)>;

// The entries in directory order; "zip_open" when the archive's end record, zip64 records or
// directory are missing, malformed, or hold more than `maxEntries` entries ("zip_entry_bound").
std::vector<CentralEntry> walkCentralDirectory(const ArchiveRead& read, std::uint64_t archiveSize,
                                               std::uint64_t maxEntries);

}  // namespace kova::native_release::detail
