/*
 * Extracts icons from an executable's resources and converts them between PNG, bitmap and BGRA
 * pixels. readExecutableIcon drives the path: it picks a group, chooses the entry nearest the
 * wanted size, finds the icon with that entry's ID, decodes it and scales it. Decoded images hold
 * top-down rows of four bytes per pixel and a separate mask of one byte per pixel.
 */
#include "kova/platform/shell/pe_icons.h"
#include "system/little_endian.h"

#include <png.h>

#include <cstring>

namespace kova::platform::pe {

namespace {

// The limit on each side applies to both decoders before pixel memory is allocated, so a header
// cannot demand a huge buffer.
constexpr std::uint32_t kLargestIcon = 1024;


// Decodes an uncompressed bitmap with its header, optional palette, colour rows and optional mask
// rows. Size checks come before out is touched, so a refused image leaves it unchanged.
bool decodeDib(const std::uint8_t* data, std::size_t size, IconImage& out) {
    if (size < 40) return false;
    const std::uint32_t headerSize = le32(data);
    const auto width = static_cast<std::int32_t>(le32(data + 4));
    const auto doubled = static_cast<std::int32_t>(le32(data + 8));
    const std::uint16_t bits = le16(data + 14);
    const std::uint32_t compression = le32(data + 16);
    if (headerSize < 40 || headerSize > size || width <= 0 || doubled <= 0 || compression != 0) return false;
    const auto w = static_cast<std::uint32_t>(width);
    // The stored height covers the colour rows and the mask rows together: 64 means an icon 32
    // pixels high.
    const auto h = static_cast<std::uint32_t>(doubled) / 2;
    if (w > kLargestIcon || h == 0 || h > kLargestIcon) return false;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return false;
    std::size_t at = headerSize;
    std::vector<std::uint8_t> palette;
    if (bits <= 8) {
        std::uint32_t colours = le32(data + 32);
        // A count of 0 means the full palette, 16 entries at 4 bits; a larger count than the depth
        // can index is cut to that number.
        if (colours == 0 || colours > (1u << bits)) colours = 1u << bits;
        if (size - at < colours * 4u) return false;
        palette.assign(data + at, data + at + colours * 4u);
        at += colours * 4u;
    }
    // Rows are padded to 4 bytes: 17 pixels at 24 bits need 51 bytes and take 52.
    const std::size_t xorStride = ((static_cast<std::size_t>(w) * bits + 31) / 32) * 4;
    const std::size_t andStride = ((static_cast<std::size_t>(w) + 31) / 32) * 4;
    if (size - at < xorStride * h) return false;
    const std::uint8_t* xorBits = data + at;
    at += xorStride * h;
    // A missing or short mask is tolerated, and the mask then stays all 0.
    const bool haveMask = size - at >= andStride * h;
    const std::uint8_t* andBits = haveMask ? data + at : nullptr;
    out.width = w;
    out.height = h;
    out.bgra.assign(static_cast<std::size_t>(w) * h * 4, 0);
    out.mask.assign(static_cast<std::size_t>(w) * h, 0);
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* row = xorBits + (h - 1 - y) * xorStride;  // bottom-up rows
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* px = &out.bgra[(static_cast<std::size_t>(y) * w + x) * 4];
            if (bits == 32) {
                std::memcpy(px, row + x * 4, 4);
            } else if (bits == 24) {
                // Only the colour bytes are copied, so alpha remains 0 at this depth and for
                // palette images.
                std::memcpy(px, row + x * 3, 3);
            } else {
                const std::uint32_t perByte = 8u / bits;
                // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4 and x
                // = 1 by 0.
                const std::uint32_t shift = (perByte - 1 - x % perByte) * bits;
                const std::uint32_t index = (row[x / perByte] >> shift) & ((1u << bits) - 1);
                // An index beyond a shortened palette leaves the pixel zeroed.
                if (index * 4u + 3 < palette.size()) std::memcpy(px, &palette[index * 4u], 3);
            }
            if (andBits) {
                const std::uint8_t* maskRow = andBits + (h - 1 - y) * andStride;
                out.mask[static_cast<std::size_t>(y) * w + x] = (maskRow[x / 8] >> (7 - x % 8)) & 1;
            }
        }
    }
    return true;
}

}  // namespace

// The mask comes out all 0, since transparency is carried in the alpha channel. If reading the
// pixels fails, out has already been resized, so its contents count only when the result is true.
bool decodePngBgra(const std::uint8_t* data, std::size_t size, IconImage& out) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) return false;
    if (image.width == 0 || image.height == 0 || image.width > kLargestIcon || image.height > kLargestIcon) {
        png_image_free(&image);
        return false;
    }
    // The format must be set between the two libpng calls: it selects the conversion and
    // determines PNG_IMAGE_SIZE.
    image.format = PNG_FORMAT_BGRA;
    out.width = image.width;
    out.height = image.height;
    out.bgra.assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, out.bgra.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    out.mask.assign(static_cast<std::size_t>(out.width) * out.height, 0);
    return true;
}

// Expects tightly packed rows, width * 4 bytes each, and returns an empty vector on failure.
std::vector<std::uint8_t> encodePngBgra(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_BGRA;
    png_alloc_size_t bytes = 0;
    // The first call, with no buffer, only asks for the size needed; the second writes the data
    // and updates bytes to the length used.
    if (!png_image_write_to_memory(&image, nullptr, &bytes, 0, bgra, 0, nullptr) || bytes == 0) return {};
    std::vector<std::uint8_t> out(bytes);
    if (!png_image_write_to_memory(&image, out.data(), &bytes, 0, bgra, 0, nullptr)) return {};
    out.resize(bytes);
    return out;
}

// The eight signature bytes alone decide: data that starts with them goes to the PNG decoder, the
// rest is treated as a bitmap.
bool decodeIconImage(const std::uint8_t* data, std::size_t size, IconImage& out) {
    static const std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (size >= 8 && std::memcmp(data, kPng, 8) == 0) return decodePngBgra(data, size, out);
    return decodeDib(data, size, out);
}

// Reads a 6-byte header followed by 14-byte entries. A wrong header yields an empty list, and a
// truncated table yields the entries that are complete.
std::vector<GroupEntry> parseIconGroup(const std::uint8_t* data, std::size_t size) {
    std::vector<GroupEntry> out;
    if (size < 6 || le16(data) != 0 || le16(data + 2) != 1) return out;
    const std::uint16_t count = le16(data + 4);
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t at = 6 + static_cast<std::size_t>(i) * 14;
        if (at + 14 > size) break;
        GroupEntry e;
        // A side is stored in one byte, so 0 stands for 256.
        e.width = data[at] ? data[at] : 256;
        e.height = data[at + 1] ? data[at + 1] : 256;
        e.bitCount = le16(data + at + 6);
        e.id = le16(data + at + 12);
        out.push_back(e);
    }
    return out;
}

// The result for an empty list is 0, which is no valid index, so callers must check for entries
// first.
std::size_t bestGroupEntry(const std::vector<GroupEntry>& entries, std::uint32_t size) {
    std::size_t best = 0;
    auto rank = [size](const GroupEntry& e) {
        // Lower is better: exact, then larger by how much, then smaller by how much.
        const std::uint32_t side = e.width;
        if (side == size) return 0u;
        if (side > size) return 1u + (side - size);
        // The large base puts smaller icons behind larger ones. For size 32, sides 16, 48 and 256
        // rank 100016, 17 and 225, so 48 wins.
        return 100000u + (size - side);
    };
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const unsigned a = rank(entries[i]), b = rank(entries[best]);
        // At equal rank the greater colour depth wins; if that is equal too, the earlier entry
        // stays.
        if (a < b || (a == b && entries[i].bitCount > entries[best].bitCount)) best = i;
    }
    return best;
}

// Takes the nearest source pixel without blending and scales each axis on its own, so an image
// that isn't square is stretched.
IconImage scaleIcon(const IconImage& image, std::uint32_t size) {
    if (image.width == size && image.height == size) return image;
    IconImage out;
    out.width = size;
    out.height = size;
    out.bgra.assign(static_cast<std::size_t>(size) * size * 4, 0);
    out.mask.assign(static_cast<std::size_t>(size) * size, 0);
    for (std::uint32_t y = 0; y < size; ++y) {
        // Rounding down keeps the row inside the image: from 48 to 32 rows, row 2 reads 3 and row
        // 31 reads 46. The 64-bit product avoids overflow.
        const std::uint32_t sy = static_cast<std::uint32_t>(static_cast<std::uint64_t>(y) * image.height / size);
        for (std::uint32_t x = 0; x < size; ++x) {
            const std::uint32_t sx = static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * image.width / size);
            const std::size_t from = static_cast<std::size_t>(sy) * image.width + sx;
            const std::size_t to = static_cast<std::size_t>(y) * size + x;
            std::memcpy(&out.bgra[to * 4], &image.bgra[from * 4], 4);
            out.mask[to] = image.mask[from];
        }
    }
    return out;
}

bool readExecutableIcon(const ResourceReader& reader, std::size_t index, std::uint32_t size, IconImage& out) {
    std::vector<Resource> groups = reader.list(kRtGroupIcon);
    // One group per name: languages of one group count once.
    std::vector<Resource> distinct;
    for (const Resource& g : groups) {
        // Only the last kept group is compared, so this relies on the list placing the languages
        // of one group next to each other.
        if (distinct.empty() || distinct.back().id != g.id || distinct.back().named != g.named) distinct.push_back(g);
    }
    if (index >= distinct.size()) return false;
    const std::vector<std::uint8_t> groupBytes = reader.data(distinct[index], 1u << 16);
    const std::vector<GroupEntry> entries = parseIconGroup(groupBytes.data(), groupBytes.size());
    if (entries.empty()) return false;
    const GroupEntry& chosen = entries[bestGroupEntry(entries, size)];
    for (const Resource& icon : reader.list(kRtIcon)) {
        // The group entry refers to its icon by number, so named icons cannot match; the first
        // icon with the ID is used, whatever its language.
        if (icon.named || icon.id != chosen.id) continue;
        const std::vector<std::uint8_t> bytes = reader.data(icon, 4u << 20);
        IconImage decoded;
        // A chosen icon that cannot be decoded ends the search instead of falling back to another
        // size. Decoding into a local keeps out unchanged on failure.
        if (bytes.empty() || !decodeIconImage(bytes.data(), bytes.size(), decoded)) return false;
        out = scaleIcon(decoded, size);
        return true;
    }
    return false;
}


}  // namespace kova::platform::pe
