// Icon fixtures: .ico files (32-bit alpha, 24-bit with an AND mask, PNG entries) that the
// resource compiler puts into an executable's RT_GROUP_ICON/RT_ICON resources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kova/platform/shell/pe_icons.h"

namespace kova::catalogue_test {

struct IcoEntry {
    std::uint32_t size = 64;
    int bits = 32;  // 32, 24, or 0 for a PNG entry
    // Four bytes per pixel for each kind of entry; the 24-bit form drops the fourth when it is
    // written.
    std::vector<std::uint8_t> bgra;  // size × size, top row first
    // One byte per pixel in the same order as bgra; left empty, no pixel is masked.
    std::vector<std::uint8_t> mask;  // 1 transparent
};

// Writes the low byte first, as icon files require; higher bits of v are cut off.
inline void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

inline std::vector<std::uint8_t> icoImage(const IcoEntry& e) {
    if (e.bits == 0) return kova::platform::pe::encodePngBgra(e.bgra.data(), e.size, e.size);
    std::vector<std::uint8_t> out;
    const std::uint32_t n = e.size;
    put32(out, 40);
    put32(out, n);
    // The height is doubled because it counts the colour rows and the mask rows together.
    put32(out, n * 2);
    put16(out, 1);
    put16(out, static_cast<std::uint32_t>(e.bits));
    // Six zero fields complete the 40-byte header: 4 + 4 + 4 + 2 + 2 + 24.
    for (int i = 0; i < 6; ++i) put32(out, 0);
    // Rows are padded to a multiple of four bytes: 17 pixels of 24 bits use 51 bytes and take 52.
    const std::size_t stride = ((n * static_cast<std::uint32_t>(e.bits) + 31) / 32) * 4;
    // Bitmap rows are stored bottom first. Testing before the decrement lets the unsigned counter
    // run from n - 1 down to 0 and stop.
    for (std::uint32_t y = n; y-- > 0;) {
        std::vector<std::uint8_t> row(stride, 0);
        for (std::uint32_t x = 0; x < n; ++x) {
            const std::uint8_t* px = &e.bgra[(y * n + x) * 4];
            for (int c = 0; c < e.bits / 8; ++c) row[x * static_cast<std::uint32_t>(e.bits / 8) + static_cast<std::uint32_t>(c)] = px[c];
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    const std::size_t maskStride = ((n + 31) / 32) * 4;
    for (std::uint32_t y = n; y-- > 0;) {
        std::vector<std::uint8_t> row(maskStride, 0);
        for (std::uint32_t x = 0; x < n; ++x) {
            // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
            if (!e.mask.empty() && e.mask[y * n + x]) row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

inline std::string icoFile(const std::vector<IcoEntry>& entries) {
    std::vector<std::uint8_t> out;
    put16(out, 0);
    put16(out, 1);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    std::vector<std::vector<std::uint8_t>> images;
    for (const IcoEntry& e : entries) images.push_back(icoImage(e));
    // Image data starts after the 6-byte header and 16 bytes per directory entry, so with two
    // entries the first image is at 38.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const IcoEntry& e = entries[i];
        // The field is one byte, and 0 stands for 256.
        out.push_back(static_cast<std::uint8_t>(e.size >= 256 ? 0 : e.size));
        out.push_back(static_cast<std::uint8_t>(e.size >= 256 ? 0 : e.size));
        out.push_back(0);
        out.push_back(0);
        put16(out, 1);
        // PNG entries carry bits = 0 as a marker here, so the directory gets 32 for them.
        put16(out, static_cast<std::uint32_t>(e.bits == 0 ? 32 : e.bits));
        put32(out, static_cast<std::uint32_t>(images[i].size()));
        put32(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& image : images) out.insert(out.end(), image.begin(), image.end());
    return std::string(out.begin(), out.end());
}

// A pattern with every alpha value and colours that vary by position.
inline IcoEntry alphaEntry(std::uint32_t size = 64) {
    IcoEntry e;
    e.size = size;
    e.bits = 32;
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
            e.bgra.push_back(static_cast<std::uint8_t>(x * 4));
            e.bgra.push_back(static_cast<std::uint8_t>(y * 4));
            e.bgra.push_back(static_cast<std::uint8_t>(x ^ y));
            // At size 64 four rows run through 0 to 255 once; an image with fewer than 256 pixels
            // cannot hold all values.
            e.bgra.push_back(static_cast<std::uint8_t>((x + y * size) & 0xFF));
        }
    }
    return e;
}

inline IcoEntry maskedEntry(std::uint32_t size = 64) {
    IcoEntry e = alphaEntry(size);
    e.bits = 24;
    for (std::uint32_t y = 0; y < size; ++y) {
        // Masks every third diagonal, so transparent and opaque pixels mix within each mask byte
        // and a wrong bit or row order shows up.
        for (std::uint32_t x = 0; x < size; ++x) e.mask.push_back((x + y) % 3 == 0 ? 1 : 0);
    }
    return e;
}

}  // namespace kova::catalogue_test
