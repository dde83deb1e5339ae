/*
 * Extracts the target path from the bytes of a Windows .lnk file. The format has no table of
 * sections, so one cursor steps through header, ID list, link info, counted strings and extra
 * blocks in file order, and a wrong step would misplace everything after it. Reads go through a
 * bounds-checked view of the caller's buffer. A path in the environment block wins over the one
 * from link info, and finding neither is a failure.
 */
#include "kova/platform/shell/shell_link_file.h"

#include <cstring>

namespace kova::platform::lnk {

namespace {

constexpr std::uint32_t kHeaderSize = 0x4C;
constexpr std::uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr std::uint32_t kHasIdList = 0x1;
constexpr std::uint32_t kHasLinkInfo = 0x2;
constexpr std::uint32_t kHasName = 0x4;
constexpr std::uint32_t kHasRelativePath = 0x8;
constexpr std::uint32_t kHasWorkingDir = 0x10;
constexpr std::uint32_t kHasArguments = 0x20;
constexpr std::uint32_t kHasIconLocation = 0x40;
constexpr std::uint32_t kIsUnicode = 0x80;
constexpr std::uint32_t kHasExpString = 0x200;
constexpr std::uint32_t kEnvironmentBlock = 0xA0000001u;
// 0x314 is 788 bytes: 8 for size and signature, 260 for the 8-bit path and 520 for the UTF-16 one.
constexpr std::uint32_t kEnvironmentBlockSize = 0x314;
constexpr std::uint32_t kVolumeIdAndLocalBasePath = 0x1;

// A view that does not own the buffer, which must outlive it.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool u16(std::size_t at, std::uint16_t& v) const {
        // at is compared first because size_ - at would wrap round for an offset past the end.
        if (at > size_ || size_ - at < 2) return false;
        // Fields are little-endian whatever the host: bytes 4C 00 read as 0x004C.
        v = static_cast<std::uint16_t>(data_[at] | (data_[at + 1] << 8));
        return true;
    }
    bool u32(std::size_t at, std::uint32_t& v) const {
        if (at > size_ || size_ - at < 4) return false;
        v = static_cast<std::uint32_t>(data_[at]) | (static_cast<std::uint32_t>(data_[at + 1]) << 8) |
            (static_cast<std::uint32_t>(data_[at + 2]) << 16) | (static_cast<std::uint32_t>(data_[at + 3]) << 24);
        return true;
    }
    // NUL-terminated text within [at, end): 8-bit (taken as Latin-1) or UTF-16.
    bool text(std::size_t at, std::size_t end, bool wide, std::u16string& out) const {
        out.clear();
        // The caller's end may come from a size in the file, so it is clamped to the buffer before
        // any byte is read.
        if (end > size_) end = size_;
        for (std::size_t i = at;;) {
            if (wide) {
                std::uint16_t unit;
                if (i + 2 > end || !u16(i, unit)) return false;
                if (unit == 0) return true;
                out.push_back(static_cast<char16_t>(unit));
                i += 2;
            } else {
                if (i >= end) return false;
                if (data_[i] == 0) return true;
                out.push_back(static_cast<char16_t>(data_[i]));
                ++i;
            }
        }
    }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace

bool readLinkTarget(const std::uint8_t* data, std::size_t size, std::u16string& target) {
    target.clear();
    const Bytes b(data, size);
    std::uint32_t headerSize, flags;
    // Once this passes, the 16 class-id bytes at offset 4 are known to lie inside the buffer.
    if (!b.u32(0, headerSize) || headerSize != kHeaderSize || size < kHeaderSize) return false;
    if (std::memcmp(data + 4, kLinkClsid, sizeof kLinkClsid) != 0 || !b.u32(0x14, flags)) return false;
    std::size_t at = kHeaderSize;
    if (flags & kHasIdList) {
        std::uint16_t idListSize;
        if (!b.u16(at, idListSize)) return false;
        // The stored size leaves out its own two bytes: a list of 0x10 bytes at 0x4C moves the
        // cursor to 0x5E.
        at += 2u + idListSize;
    }
    std::u16string fromLinkInfo;
    if (flags & kHasLinkInfo) {
        std::uint32_t infoSize, infoHeaderSize, infoFlags, baseOffset, suffixOffset;
        // 0x1C bytes cover the seven fields up to the suffix offset. The first read fails when at
        // is past the end, so size - at cannot wrap.
        if (!b.u32(at, infoSize) || infoSize < 0x1C || infoSize > size - at || !b.u32(at + 4, infoHeaderSize) ||
            !b.u32(at + 8, infoFlags) || !b.u32(at + 16, baseOffset) || !b.u32(at + 24, suffixOffset)) {
            return false;
        }
        const std::size_t end = at + infoSize;
        if (infoFlags & kVolumeIdAndLocalBasePath) {
            std::u16string base, suffix;
            std::uint32_t baseUnicode = 0, suffixUnicode = 0;
            // The two UTF-16 offsets occupy bytes 28 to 35 and exist only when the header is at
            // least 0x24 long.
            const bool unicode = infoHeaderSize >= 0x24 && b.u32(at + 28, baseUnicode) && b.u32(at + 32, suffixUnicode);
            // Offsets count from the start of link info. A zero UTF-16 offset falls back to the
            // 8-bit text, separately for base and suffix.
            const bool haveBase = unicode && baseUnicode ? b.text(at + baseUnicode, end, true, base)
                                                         : b.text(at + baseOffset, end, false, base);
            const bool haveSuffix = unicode && suffixUnicode ? b.text(at + suffixUnicode, end, true, suffix)
                                                             : b.text(at + suffixOffset, end, false, suffix);
            if (haveBase) fromLinkInfo = base + (haveSuffix ? suffix : std::u16string());
        }
        at = end;
    }
    const bool wide = (flags & kIsUnicode) != 0;
    // This is the order in which the strings are stored. They are only stepped over; a count of 5
    // takes 12 bytes when wide and 7 when not.
    for (std::uint32_t flag : {kHasName, kHasRelativePath, kHasWorkingDir, kHasArguments, kHasIconLocation}) {
        if (!(flags & flag)) continue;
        std::uint16_t count;
        if (!b.u16(at, count)) return false;
        at += 2u + static_cast<std::size_t>(count) * (wide ? 2u : 1u);
        if (at > size) return false;
    }
    if (flags & kHasExpString) {
        // Extra data blocks until a terminal block (size below 4).
        while (at <= size) {
            std::uint32_t blockSize, signature;
            // A terminal or malformed block ends the walk without failing the link. The minimum of
            // 8 covers size and signature and keeps the cursor advancing.
            if (!b.u32(at, blockSize) || blockSize < 8 || blockSize > size - at) break;
            if (!b.u32(at + 4, signature)) break;
            if (signature == kEnvironmentBlock && blockSize >= kEnvironmentBlockSize) {
                std::u16string ansi, unicode;
                b.text(at + 8 + 260, at + 8 + 260 + 520, true, unicode);
                b.text(at + 8, at + 8 + 260, false, ansi);
                target = unicode.empty() ? ansi : unicode;
                if (!target.empty()) return true;
                break;
            }
            at += blockSize;
        }
    }
    target = fromLinkInfo;
    return !target.empty();
}

}  // namespace kova::platform::lnk
