// A portable reader of INF text: sections, keyed and keyless lines, comma-separated fields,
// quoted fields with doubled quotes, "%name%" replaced from [Strings], and lines continued by a
// trailing backslash. Pure: bytes in, a document out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kova::platform::inf {

inline constexpr std::uint32_t kErrorExpectedSectionName = 0xE0000000u;
inline constexpr std::uint32_t kErrorBadSectionNameLine = 0xE0000001u;
inline constexpr std::uint32_t kErrorSectionNameTooLong = 0xE0000002u;
inline constexpr std::uint32_t kErrorGeneralSyntax = 0xE0000003u;
inline constexpr std::size_t kMaxSectionName = 255;
inline constexpr std::size_t kMaxFieldLength = 4096;
inline constexpr std::size_t kMaxTextBytes = 16u * 1024 * 1024;

struct Line {
    std::u16string key;                  // empty for a keyless line
    bool hasKey = false;
    std::vector<std::u16string> fields;  // fields 1.. (quotes removed, strings substituted)
    unsigned number = 0;                 // the first physical line it came from, from 1
};

struct Section {
    std::u16string name;
    std::vector<Line> lines;  // every section of this name, in file order
};

struct Document {
    std::vector<Section> sections;
    // Index of the section of that name (compared without regard to case), or -1.
    int findSection(std::u16string_view name) const;
};

// The text as the file holds it: UTF-16LE after its byte-order mark, UTF-8 (with or without
// its mark), else Latin-1 bytes.
std::u16string decodeInfBytes(std::string_view bytes);

// False with the error and the physical line it was met on. Limits: sections' names of at
// most 255 units, fields of at most 4096, 16 MiB of bytes.
bool parseInf(std::string_view bytes, Document& out, unsigned& errorLine, std::uint32_t& error);

bool equalsNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace kova::platform::inf
