// Icons of executables, portable: the RT_GROUP_ICON directory, RT_ICON images (a DIB with
// its AND mask, or a PNG file) decoded to BGRA, and the scaling of the chosen image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kova/platform/system/pe_resources.h"

namespace kova::platform::pe {

struct IconImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;  // top row first; alpha 0 throughout for DIBs without alpha
    std::vector<std::uint8_t> mask;  // one byte per pixel: 1 transparent, 0 opaque
};

struct GroupEntry {
    std::uint32_t width = 0;  // 0 in the directory means 256
    std::uint32_t height = 0;
    std::uint16_t bitCount = 0;
    std::uint16_t id = 0;  // of the RT_ICON resource
};

std::vector<GroupEntry> parseIconGroup(const std::uint8_t* data, std::size_t size);
bool decodeIconImage(const std::uint8_t* data, std::size_t size, IconImage& out);
// Nearest-neighbour to size × size.
IconImage scaleIcon(const IconImage& image, std::uint32_t size);
// The entry for `size`: that size exactly, else the smallest larger, else the largest;
// between equal sizes the deeper colour.
std::size_t bestGroupEntry(const std::vector<GroupEntry>& entries, std::uint32_t size);
// Group number `index` (in resource order) of the executable, decoded and scaled.
bool readExecutableIcon(const ResourceReader& reader, std::size_t index, std::uint32_t size, IconImage& out);

// PNG through libpng: BGRA in, file bytes out, and back.
std::vector<std::uint8_t> encodePngBgra(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height);
bool decodePngBgra(const std::uint8_t* data, std::size_t size, IconImage& out);

}  // namespace kova::platform::pe
