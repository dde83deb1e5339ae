/*
 * Parses a FAISS IVF-Flat index from a forward byte source into a FaissIvfRecord, or produces one
 * log line saying why not. readRecord() walks the fields in file order through a FieldReader,
 * whose failure flag is sticky, so most reads go unchecked and a short file surfaces at a later
 * comparison or at the final good() test. Counts are checked against fixed limits and against the
 * bytes left before their payloads are allocated. Everything collects in locals and moves to the
 * caller's record at the end, while readFaissIvfFlat() turns exceptions into messages.
 */
#include "engine/voice/retrieval/faiss_ivf_reader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

namespace kova {

bool MemoryByteSource::read(void* destination, std::size_t bytes) {
    // position_ never passes size_, so the subtraction cannot wrap. A short read still copies what
    // is there and moves to the end.
    const std::size_t available = std::min(bytes, size_ - position_);
    if (available > 0) std::memcpy(destination, data_ + position_, available);
    position_ += available;
    return available == bytes;
}

bool MemoryByteSource::skip(std::uint64_t bytes) {
    if (bytes > size_ - position_) {
        // Moving to the end makes the next non-empty read fail too, even if the caller ignores
        // this result.
        position_ = size_;
        return false;
    }
    position_ += static_cast<std::size_t>(bytes);
    return true;
}

namespace {

// The first character lands in the lowest byte, so the result equals the tag read as a
// little-endian integer. The array type takes exactly four characters and the terminator; other
// lengths do not compile.
constexpr std::uint32_t fourcc(const char (&text)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

constexpr std::uint32_t kIndexMagic = fourcc("IwFl");  // 0x6C467749
constexpr std::uint32_t kFlatL2 = fourcc("IxF2");
constexpr std::uint32_t kFlatIp = fourcc("IxFI");
constexpr std::uint32_t kInvlistsMagic = fourcc("ilar");
constexpr std::uint32_t kSparseLayout = fourcc("sprs");

constexpr std::uint64_t kMaxD = 8192;
constexpr std::uint64_t kMaxNlist = 0x100000;
constexpr std::uint64_t kMaxNtotal = 0x4000000;
// Caps the floats of the centroids and of the vectors separately, at 2^31 each, or 8 GiB. With d =
// 768 that allows at most 2796202 vectors, well before kMaxNtotal applies.
constexpr std::uint64_t kMaxValues = 0x80000000ull;
constexpr std::uint64_t kMaxDirectMap = 0x4000000;

std::string formatLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatLine(const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, which can exceed the buffer, so the length is
    // clamped to the 255 characters stored. A negative result gives an empty string.
    return std::string(buffer, length < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer - 1));
}

unsigned long long ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }

// Reads fields while the source is good; after the first failure every value is zero, like a
// stream whose fail bit is set.
class FieldReader {
public:
    explicit FieldReader(IndexByteSource& source) : source_(source) {}

    template <typename T>
    T get() {
        // The field on which the source runs out may hold some of its bytes; fields after it are
        // zero. A value is therefore only reliable while good() holds.
        T value{};
        bytes(&value, sizeof value);
        return value;
    }
    void bytes(void* destination, std::size_t count) {
        if (good_ && !source_.read(destination, count)) good_ = false;
    }
    void skip(std::uint64_t count) {
        if (good_ && !source_.skip(count)) good_ = false;
    }
    // A payload larger than what is left cannot be read: fail now instead of allocating it.
    bool fits(std::uint64_t count) {
        if (good_ && count > source_.remaining()) good_ = false;
        return good_;
    }
    bool good() const { return good_; }

private:
    IndexByteSource& source_;
    bool good_ = true;
};

// Index header (fields 2..8 of the quantizer or the IVF index).
struct IndexHeader {
    std::int32_t d = 0;
    std::int64_t ntotal = 0;
    std::int32_t metric = 0;
};

IndexHeader readIndexHeader(FieldReader& in) {
    IndexHeader header;
    header.d = in.get<std::int32_t>();
    // The three fields after ntotal, 17 bytes together, are read only to reach the metric.
    header.ntotal = in.get<std::int64_t>();
    (void)in.get<std::int64_t>();
    (void)in.get<std::int64_t>();
    (void)in.get<std::uint8_t>();
    header.metric = in.get<std::int32_t>();
    // Metrics above 1 carry one extra float; leaving it unread would shift every later field by
    // four bytes.
    if (header.metric > 1) (void)in.get<float>();
    return header;
}

const char kHeaderMismatch[] = "[FaissIvfFlat] invlist header mismatch (nlist/code_size/sizes)\n";

bool readRecord(IndexByteSource& source, FaissIvfRecord& out, std::string& message) {
    FieldReader in(source);
    const std::uint32_t magic = in.get<std::uint32_t>();
    // An empty source also ends here, reported as magic 0x00000000.
    if (magic != kIndexMagic) {
        message = formatLine("[FaissIvfFlat] not IndexIVFFlat: magic 0x%08X (expected 0x%08X)\n", magic, kIndexMagic);
        return false;
    }
    const IndexHeader header = readIndexHeader(in);
    const std::uint64_t nlist = in.get<std::uint64_t>();
    // Kept as stored and shown in the loaded line; the searches take their own nprobe argument.
    const std::uint64_t nprobe = in.get<std::uint64_t>();
    // Unsigned on purpose: a negative d or ntotal becomes huge and fails.
    const auto d = static_cast<std::uint64_t>(static_cast<std::int64_t>(header.d));
    const auto ntotal = static_cast<std::uint64_t>(header.ntotal);
    // The order matters: the products are formed only after their factors are bounded. The
    // largest, 2^26 * 2^13 = 2^39, is far from overflowing 64 bits.
    if (d < 1 || d > kMaxD || nlist < 1 || nlist > kMaxNlist || ntotal > kMaxNtotal || nlist * d > kMaxValues ||
        ntotal * d > kMaxValues) {
        message = formatLine("[FaissIvfFlat] implausible header: d=%llu ntotal=%llu nlist=%llu\n", ull(d), ull(ntotal), ull(nlist));
        return false;
    }

    const std::uint32_t quantizerMagic = in.get<std::uint32_t>();
    if (quantizerMagic != kFlatL2 && quantizerMagic != kFlatIp) {
        message = formatLine("[FaissIvfFlat] unexpected quantizer magic 0x%08X (expected IxF2 or IxFI)\n", quantizerMagic);
        return false;
    }
    const IndexHeader quantizer = readIndexHeader(in);
    const std::uint64_t centroidCount = in.get<std::uint64_t>();
    if (static_cast<std::uint64_t>(static_cast<std::int64_t>(quantizer.d)) != d || centroidCount != nlist * d) {
        message = formatLine("[FaissIvfFlat] centroid count mismatch: got %llu, expected %llu\n", ull(centroidCount), ull(nlist * d));
        return false;
    }
    std::vector<float> centroids;
    // When the centroids do not fit, reading goes on with zeros, and the failure is reported at
    // the inverted-list tag below as 0x00000000.
    if (in.fits(centroidCount * sizeof(float))) {
        centroids.resize(centroidCount);
        in.bytes(centroids.data(), centroids.size() * sizeof(float));
    }

    const std::uint8_t directMapType = in.get<std::uint8_t>();
    const std::uint64_t directMapCount = in.get<std::uint64_t>();
    if (directMapType != 0) {
        if (directMapCount > kMaxDirectMap) {
            message = formatLine("[FaissIvfFlat] implausible directmap size %llu\n", ull(directMapCount));
            return false;
        }
        // The direct map is not kept, since the searches scan the lists themselves. Its entries
        // take 8 bytes each, and the limit above keeps the product small.
        in.skip(directMapCount * 8);
    }

    const std::uint32_t invlistsMagic = in.get<std::uint32_t>();
    if (invlistsMagic != kInvlistsMagic) {
        message = formatLine("[FaissIvfFlat] expected ilar invlists, got 0x%08X\n", invlistsMagic);
        return false;
    }
    const std::uint64_t nlistAgain = in.get<std::uint64_t>();
    const std::uint64_t codeSize = in.get<std::uint64_t>();
    const std::uint32_t layout = in.get<std::uint32_t>();
    const std::uint64_t sizeCount = in.get<std::uint64_t>();
    // FAISS writes (list, size) pairs instead of all sizes when at most half the lists are filled.
    const bool sparse = layout == kSparseLayout;
    // In the sparse form sizeCount counts numbers, not pairs. With nlist = 4 and five vectors in
    // list 2 alone, it is 2, the pair is (2, 5), and sizes becomes 0, 0, 5, 0.
    const bool countOk = sparse ? (sizeCount % 2 == 0 && sizeCount <= 2 * nlist) : sizeCount == nlist;
    // Codes are read straight into float vectors, so a code must be exactly d floats: 3072 bytes
    // for d = 768.
    if (nlistAgain != nlist || codeSize != d * sizeof(float) || !countOk) {
        message = kHeaderMismatch;
        return false;
    }
    std::vector<std::uint64_t> sizes;
    // If the sizes do not fit, the vector stays empty and both the size reads and the list loop
    // are skipped.
    if (in.fits(sizeCount * sizeof(std::uint64_t))) sizes.assign(nlist, 0);
    if (!sparse) {
        if (!sizes.empty()) in.bytes(sizes.data(), sizes.size() * sizeof(std::uint64_t));
    } else if (!sizes.empty()) {
        std::vector<bool> named(nlist, false);
        for (std::uint64_t pair = 0; pair < sizeCount / 2; ++pair) {
            const std::uint64_t list = in.get<std::uint64_t>();
            const std::uint64_t size = in.get<std::uint64_t>();
            // Stops before the zeros of a failed read are taken for a size of list 0.
            if (!in.good()) break;
            // A list named twice would silently replace its earlier size, so duplicates are
            // refused like numbers out of range.
            if (list >= nlist || named[list]) {
                message = kHeaderMismatch;
                return false;
            }
            named[list] = true;
            sizes[list] = size;
        }
    }

    // The outer vectors have nlist entries even when lists are empty, so a probe can index any
    // list number.
    std::vector<std::vector<float>> lists(nlist);
    std::vector<std::vector<std::int64_t>> ids(nlist);
    std::uint64_t taken = 0;
    for (std::uint64_t list = 0; list < sizes.size(); ++list) {
        const std::uint64_t size = sizes[list];
        if (size == 0) continue;
        // Comparing with what is left avoids an overflowing sum, and taken never exceeds ntotal.
        // With ntotal = 10 and taken = 7, a size of 4 fails because only 3 remain.
        if (size > ntotal - taken) {
            message = formatLine("[FaissIvfFlat] invlist sizes exceed ntotal (%llu)\n", ull(ntotal));
            return false;
        }
        taken += size;
        // After a failure the loop keeps adding sizes without allocating, so a wrong total is
        // still told apart from a truncated payload.
        if (!in.fits(size * (codeSize + sizeof(std::int64_t)))) continue;
        lists[list].resize(size * d);
        ids[list].resize(size);
        in.bytes(lists[list].data(), size * codeSize);
        in.bytes(ids[list].data(), size * sizeof(std::int64_t));
    }
    if (taken != ntotal) {
        message = formatLine("[FaissIvfFlat] invlist sizes sum %llu != ntotal %llu\n", ull(taken), ull(ntotal));
        return false;
    }
    // Payload reads are not checked one by one, so this test must come before the record is handed
    // over.
    if (!in.good()) {
        message = "[FaissIvfFlat] truncated file\n";
        return false;
    }

    out.d = d;
    out.ntotal = ntotal;
    out.nlist = nlist;
    out.nprobe = nprobe;
    out.metric = static_cast<std::uint32_t>(header.metric);
    out.centroids = std::move(centroids);
    out.lists = std::move(lists);
    out.ids = std::move(ids);
    return true;
}

}  // namespace

// Sizes within the limits can still exhaust memory. The caller's record is untouched then, because
// the moves into it follow every allocation.
bool readFaissIvfFlat(IndexByteSource& source, FaissIvfRecord& out, std::string& message) {
    try {
        return readRecord(source, out, message);
    } catch (const std::exception& error) {
        message = formatLine("[FaissIvfFlat] load failed: %s\n", error.what());
    } catch (...) {
        message = "[FaissIvfFlat] load failed: unknown exception\n";
    }
    return false;
}

std::string faissIvfLoadedLine(const FaissIvfRecord& record) {
    return formatLine("[FaissIvfFlat] loaded: d=%llu ntotal=%llu nlist=%llu nprobe_default=%llu metric=%s\n", ull(record.d),
                      ull(record.ntotal), ull(record.nlist), ull(record.nprobe), record.metric != 0 ? "L2" : "IP");
}

}  // namespace kova
