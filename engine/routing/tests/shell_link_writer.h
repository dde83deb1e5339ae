// A small writer of shell link files for the catalogue tests: a link information block
// with a local base path, or an environment-variable target block, or an ID list only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova::catalogue_test {

enum class LinkForm { LocalPath, EnvironmentTarget, IdListOnly };

inline std::vector<std::uint8_t> shellLinkBytes(const std::string& target, LinkForm form) {
    std::vector<std::uint8_t> out;
    auto u16 = [&](std::uint32_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    std::uint32_t flags = 0x80;  // IsUnicode
    if (form == LinkForm::LocalPath) flags |= 0x2;
    if (form == LinkForm::EnvironmentTarget) flags |= 0x200;
    if (form == LinkForm::IdListOnly) flags |= 0x1;
    u32(0x4C);
    const std::uint8_t clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    out.insert(out.end(), clsid, clsid + 16);
    u32(flags);
    u32(0x20);  // FILE_ATTRIBUTE_ARCHIVE
    for (int i = 0; i < 6; ++i) u32(0);  // three FILETIMEs
    u32(0);  // file size
    u32(0);  // icon index
    u32(1);  // SW_SHOWNORMAL
    u16(0);  // hot key
    u16(0);
    u32(0);
    u32(0);
    if (form == LinkForm::IdListOnly) {
        // One empty-ish item and the terminator.
        u16(6);
        u16(4);
        u16(0x1F);
        u16(0);
    }
    if (form == LinkForm::LocalPath) {
        const std::uint32_t headerSize = 0x1C;
        const std::uint32_t volumeOffset = headerSize;
        const std::uint32_t volumeSize = 0x11;
        const std::uint32_t baseOffset = volumeOffset + volumeSize;
        const std::uint32_t suffixOffset = baseOffset + static_cast<std::uint32_t>(target.size()) + 1;
        const std::uint32_t total = suffixOffset + 1;
        u32(total);
        u32(headerSize);
        u32(0x1);  // VolumeIDAndLocalBasePath
        u32(volumeOffset);
        u32(baseOffset);
        u32(0);  // no network part
        u32(suffixOffset);
        u32(volumeSize);  // VolumeID: size, drive type 3, serial, label offset 0x10, empty label
        u32(3);
        u32(0x12345678);
        u32(0x10);
        out.push_back(0);
        out.insert(out.end(), target.begin(), target.end());
        out.push_back(0);
        out.push_back(0);  // empty common path suffix
    }
    if (form == LinkForm::EnvironmentTarget) {
        u32(0x314);
        u32(0xA0000001u);
        std::vector<std::uint8_t> ansi(260, 0), wide(520, 0);
        for (std::size_t i = 0; i < target.size() && i < 259; ++i) {
            ansi[i] = static_cast<std::uint8_t>(target[i]);
            wide[2 * i] = static_cast<std::uint8_t>(target[i]);
        }
        out.insert(out.end(), ansi.begin(), ansi.end());
        out.insert(out.end(), wide.begin(), wide.end());
    }
    u32(0);  // terminal block
    return out;
}

}  // namespace kova::catalogue_test
