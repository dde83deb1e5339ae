// A portable reader of the resources of Windows executables: the resource tree of a PE
// image, found either in a PE file or, for the stand-in's Linux programs, as a whole
// resource-only PE image stored in their ".kova_rsrc" ELF section. Reads through a
// callback so that only the headers and the wanted resources are read from a file.
// Every offset and count comes from outside and is checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kova::platform::pe {

constexpr std::uint32_t kRtIcon = 3;
constexpr std::uint32_t kRtGroupIcon = 14;
constexpr std::uint32_t kRtVersion = 16;

// Reads `size` bytes at `offset`; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, void* out, std::size_t size)>;

struct Resource {
    std::uint32_t type = 0;
    std::uint32_t id = 0;         // 0 for a resource named by a string
    bool named = false;
    std::uint32_t language = 0;
    std::uint64_t fileOffset = 0;  // of the data, in the file read
    std::uint32_t size = 0;
};

class ResourceReader {
public:
    // False when the file is neither a PE image nor an ELF program with a resource section.
    bool open(ReadAt read, std::uint64_t fileSize);
    // The resources of one type, in the tree's order (ids ascending, as PE stores them).
    std::vector<Resource> list(std::uint32_t type) const;
    // The data of one resource; empty when unreadable or larger than `limit`.
    std::vector<std::uint8_t> data(const Resource& resource, std::uint32_t limit = 16u << 20) const;

private:
    ReadAt read_;
    std::uint64_t base_ = 0;  // where the PE image starts in the file
    std::uint64_t imageSize_ = 0;
    struct Section {
        std::uint32_t rva, virtualSize, rawSize, rawOffset;
    };
    std::vector<Section> sections_;
    std::uint32_t resourceRva_ = 0;
    std::uint64_t resourceOffset_ = 0;  // file offset of the resource directory
    std::uint32_t resourceSize_ = 0;
    std::vector<Resource> all_;

    bool openPe(std::uint64_t base, std::uint64_t size);
    bool rvaToOffset(std::uint32_t rva, std::uint32_t size, std::uint64_t& offset) const;
    void walk(std::uint32_t dirOffset, int level, Resource partial, int& budget);
};

// The PE fields an Authenticode image digest leaves out: the checksum, the certificate-table
// entry of the data directories and the table itself (a file offset). False when the headers
// are not a PE image's or the directory has no certificate entry; a table of size 0 is an
// unsigned image.
struct SignatureLayout {
    std::uint64_t checksumOffset = 0;
    std::uint64_t securityEntryOffset = 0;
    std::uint32_t tableOffset = 0;
    std::uint32_t tableSize = 0;
};
bool readSignatureLayout(const ReadAt& read, std::uint64_t fileSize, SignatureLayout& layout);

// Reads from a buffer (tests, the fuzzer).
ReadAt bufferReader(const std::uint8_t* data, std::size_t size);

}  // namespace kova::platform::pe
