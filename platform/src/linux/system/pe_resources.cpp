/*
 * Parses PE images through a caller-supplied read callback, so a file and a memory buffer are
 * handled alike. One free function finds where the checksum and signature table sit. The reader
 * class takes a bare PE, or one stored in a section of a 64-bit ELF file, records its section
 * table, then walks the resource tree once and keeps the leaves it accepts. Opening must succeed
 * before listing or fetching data, because both depend on that collected list and the stored
 * callback. Offsets and sizes are checked against their container before use.
 */
#include "kova/platform/system/pe_resources.h"
#include "system/little_endian.h"

#include <cstring>

namespace kova::platform::pe {

namespace {


constexpr int kMaxEntries = 4096;  // across the whole tree
constexpr std::uint16_t kMaxSections = 96;

}  // namespace

// Returns false for anything but a well-formed PE32 or PE32+ header with a security directory
// entry. An unsigned image still succeeds, with the zero offset and size its entry holds.
bool readSignatureLayout(const ReadAt& read, std::uint64_t fileSize, SignatureLayout& layout) {
    std::uint8_t dos[64];
    if (fileSize < sizeof dos || !read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
    const std::uint32_t peOffset = le32(dos + 0x3C);
    std::uint8_t coff[24];
    // Testing peOffset first keeps the unsigned subtraction from wrapping. The same two-step check
    // recurs throughout this code.
    if (peOffset > fileSize || sizeof coff > fileSize - peOffset || !read(peOffset, coff, sizeof coff)) return false;
    if (std::memcmp(coff, "PE\0\0", 4) != 0) return false;
    const std::uint16_t optionalSize = le16(coff + 20);
    const std::uint64_t optionalOffset = static_cast<std::uint64_t>(peOffset) + sizeof coff;
    std::uint8_t magicBytes[2];
    if (optionalSize < 2 || !read(optionalOffset, magicBytes, 2)) return false;
    const std::uint16_t magic = le16(magicBytes);
    // The directory count sits at 108 in PE32+ (0x20b) and 92 in PE32 (0x10b). The security entry
    // is then at 108 + 4 + 32 = 144, or 92 + 4 + 32 = 128.
    const std::size_t countAt = magic == 0x20b ? 108 : magic == 0x10b ? 92 : 0;
    const std::size_t securityAt = countAt + 4 + 4 * 8;  // data directory 4
    if (countAt == 0 || optionalSize < securityAt + 8) return false;
    std::uint8_t count[4];
    std::uint8_t entry[8];
    // Directory 4 exists only if at least five entries are declared.
    if (!read(optionalOffset + countAt, count, 4) || le32(count) < 5) return false;
    if (!read(optionalOffset + securityAt, entry, 8)) return false;
    layout.checksumOffset = optionalOffset + 64;
    layout.securityEntryOffset = optionalOffset + securityAt;
    // Unlike other data directories, this one stores a file offset, not an RVA, so no section
    // lookup is needed.
    layout.tableOffset = le32(entry);
    layout.tableSize = le32(entry + 4);
    return true;
}

// Captures the pointer, not the bytes: the buffer must outlive the returned reader.
ReadAt bufferReader(const std::uint8_t* data, std::size_t size) {
    return [data, size](std::uint64_t offset, void* out, std::size_t n) {
        if (offset > size || n > size - offset) return false;
        if (n) std::memcpy(out, data + offset, n);
        return true;
    };
}

bool ResourceReader::open(ReadAt read, std::uint64_t fileSize) {
    read_ = std::move(read);
    all_.clear();
    sections_.clear();
    std::uint8_t head[64];
    if (fileSize < sizeof head || !read_(0, head, sizeof head)) return false;
    if (head[0] == 'M' && head[1] == 'Z') return openPe(0, fileSize);
    // The literal is split because "E" is a hex digit and would otherwise be read as part of the
    // \x escape.
    if (std::memcmp(head, "\x7f" "ELF", 4) != 0 || head[4] != 2 || head[5] != 1) return false;  // ELF64 LE only
    const std::uint64_t shoff = le64(head + 0x28);
    const std::uint16_t shentsize = le16(head + 0x3A);
    const std::uint16_t shnum = le16(head + 0x3C);
    const std::uint16_t shstrndx = le16(head + 0x3E);
    // Headers larger than 64 bytes are accepted, since the lookup below steps by shentsize and
    // reads only the first 64.
    if (shentsize < 64 || shnum == 0 || shstrndx >= shnum || shoff > fileSize) return false;
    if (static_cast<std::uint64_t>(shnum) * shentsize > fileSize - shoff) return false;
    auto sectionHeader = [&](std::uint16_t index, std::uint8_t (&out)[64]) {
        return read_(shoff + static_cast<std::uint64_t>(index) * shentsize, out, sizeof out);
    };
    std::uint8_t strings[64];
    if (!sectionHeader(shstrndx, strings)) return false;
    const std::uint64_t strOffset = le64(strings + 0x18);
    const std::uint64_t strSize = le64(strings + 0x20);
    // Comparing sizeof kName bytes includes the terminating NUL, so a longer name with this prefix
    // does not match.
    static const char kName[] = ".kova_rsrc";
    for (std::uint16_t i = 0; i < shnum; ++i) {
        std::uint8_t sh[64];
        if (!sectionHeader(i, sh)) return false;
        const std::uint32_t nameOffset = le32(sh);
        if (nameOffset >= strSize || sizeof kName > strSize - nameOffset) continue;
        char name[sizeof kName];
        if (!read_(strOffset + nameOffset, name, sizeof name) || std::memcmp(name, kName, sizeof kName) != 0) continue;
        const std::uint64_t offset = le64(sh + 0x18);
        const std::uint64_t size = le64(sh + 0x20);
        if (offset > fileSize || size > fileSize - offset) return false;
        // The first section with the name decides the result. Its offset becomes the base to which
        // the offsets inside the embedded image are relative.
        return openPe(offset, size);
    }
    return false;
}

// Expects open() to have set read_ and emptied sections_. The section table must be filled before
// rvaToOffset can place the resource directory, and that must be placed before walk.
bool ResourceReader::openPe(std::uint64_t base, std::uint64_t size) {
    base_ = base;
    imageSize_ = size;
    std::uint8_t dos[64];
    if (size < sizeof dos || !read_(base, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
    const std::uint32_t peOffset = le32(dos + 0x3C);
    std::uint8_t coff[24];
    if (peOffset > size || sizeof coff > size - peOffset || !read_(base + peOffset, coff, sizeof coff)) return false;
    if (std::memcmp(coff, "PE\0\0", 4) != 0) return false;
    const std::uint16_t sectionCount = le16(coff + 6);
    const std::uint16_t optionalSize = le16(coff + 20);
    if (sectionCount == 0 || sectionCount > kMaxSections) return false;
    const std::uint64_t optionalOffset = static_cast<std::uint64_t>(peOffset) + sizeof coff;
    std::vector<std::uint8_t> optional(optionalSize);
    if (optionalSize < 2 || !read_(base + optionalOffset, optional.data(), optional.size())) return false;
    const std::uint16_t magic = le16(optional.data());
    const std::size_t countAt = magic == 0x20b ? 108 : magic == 0x10b ? 92 : 0;
    if (countAt == 0 || optional.size() < countAt + 4) return false;
    const std::uint32_t dirCount = le32(optional.data() + countAt);
    // Gives 108 + 4 + 16 = 128 for PE32+ and 92 + 4 + 16 = 112 for PE32.
    const std::size_t resourceAt = countAt + 4 + 2 * 8;  // data directory 2
    if (dirCount < 3 || optional.size() < resourceAt + 8) return false;
    resourceRva_ = le32(optional.data() + resourceAt);
    resourceSize_ = le32(optional.data() + resourceAt + 4);
    const std::uint64_t sectionsAt = optionalOffset + optionalSize;
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        std::uint8_t sh[40];
        if (!read_(base + sectionsAt + i * 40ull, sh, sizeof sh)) return false;
        sections_.push_back({le32(sh + 12), le32(sh + 8), le32(sh + 16), le32(sh + 20)});
    }
    // Sixteen bytes is one directory header. The whole resource directory must lie in the raw data
    // of a single section.
    if (resourceRva_ == 0 || resourceSize_ < 16 || !rvaToOffset(resourceRva_, resourceSize_, resourceOffset_)) {
        return false;
    }
    int budget = kMaxEntries;
    // Malformed branches are dropped rather than reported, so open() can succeed with an empty
    // list.
    walk(0, 0, Resource{}, budget);
    return true;
}

// With a section at RVA 0x1000, raw offset 0x400 and raw size 0x200, RVA 0x1010 maps to base_ +
// 0x410. A size above 0x1F0 from there fails, as it would run past the raw data.
bool ResourceReader::rvaToOffset(std::uint32_t rva, std::uint32_t size, std::uint64_t& offset) const {
    for (const Section& s : sections_) {
        const std::uint32_t extent = s.rawSize;
        if (rva < s.rva || rva - s.rva >= extent) continue;
        const std::uint32_t inside = rva - s.rva;
        if (size > extent - inside) return false;
        const std::uint64_t at = static_cast<std::uint64_t>(s.rawOffset) + inside;
        if (at > imageSize_ || size > imageSize_ - at) return false;
        offset = base_ + at;
        return true;
    }
    return false;
}

// Recurses through three levels: type, name, language. Each level fills its part of a copy of
// partial, so siblings do not affect each other. The budget is shared by reference, which bounds
// the total work even when entries point at the same subtree.
void ResourceReader::walk(std::uint32_t dirOffset, int level, Resource partial, int& budget) {
    std::uint8_t dir[16];
    if (dirOffset > resourceSize_ || sizeof dir > resourceSize_ - dirOffset) return;
    if (!read_(resourceOffset_ + dirOffset, dir, sizeof dir)) return;
    // Named and numeric entries follow each other in one array, so the two counts are added.
    const std::uint32_t count = static_cast<std::uint32_t>(le16(dir + 12)) + le16(dir + 14);
    for (std::uint32_t i = 0; i < count && budget > 0; ++i, --budget) {
        const std::uint64_t entryAt = static_cast<std::uint64_t>(dirOffset) + 16 + i * 8ull;
        std::uint8_t entry[8];
        if (entryAt + 8 > resourceSize_ || !read_(resourceOffset_ + entryAt, entry, sizeof entry)) return;
        const std::uint32_t name = le32(entry);
        const std::uint32_t target = le32(entry + 4);
        Resource next = partial;
        const bool named = (name & 0x80000000u) != 0;
        const std::uint32_t id = named ? 0 : name & 0xFFFFu;
        if (level == 0) {
            if (named) continue;  // string-named types are not used
            next.type = id;
        } else if (level == 1) {
            next.id = id;
            next.named = named;
        } else {
            next.language = id;
        }
        const bool subdirectory = (target & 0x80000000u) != 0;
        const std::uint32_t offset = target & 0x7FFFFFFFu;
        // Children must lie after their parent: no cycles.
        if (offset <= dirOffset) continue;
        if (level < 2) {
            if (subdirectory) walk(offset, level + 1, next, budget);
            continue;
        }
        if (subdirectory) continue;
        std::uint8_t leaf[16];
        if (offset > resourceSize_ || sizeof leaf > resourceSize_ - offset) continue;
        if (!read_(resourceOffset_ + offset, leaf, sizeof leaf)) continue;
        // The leaf holds an RVA, while the offsets in the tree count from the start of the
        // resource directory. Hence the section lookup here.
        next.size = le32(leaf + 4);
        if (!rvaToOffset(le32(leaf), next.size, next.fileOffset)) continue;
        all_.push_back(next);
    }
}

std::vector<Resource> ResourceReader::list(std::uint32_t type) const {
    std::vector<Resource> out;
    for (const Resource& r : all_) {
        if (r.type == type) out.push_back(r);
    }
    return out;
}

// An empty result can mean a zero size, a size above limit or a failed read. The limit is tested
// before the allocation.
std::vector<std::uint8_t> ResourceReader::data(const Resource& resource, std::uint32_t limit) const {
    if (resource.size == 0 || resource.size > limit) return {};
    std::vector<std::uint8_t> out(resource.size);
    if (!read_(resource.fileOffset, out.data(), out.size())) return {};
    return out;
}

}  // namespace kova::platform::pe
