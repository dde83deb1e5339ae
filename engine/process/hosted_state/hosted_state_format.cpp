/*
 * Encodes and checks the state file layout over an abstract byte source. Parsing runs strictly
 * forward: fixed header, checksum if the version has one, identity, path, chunk, and each read
 * starts where the last one ended. Lengths are bounded and compared with the source's size before
 * they are used to allocate. Failures are sorted into Invalid for contents that cannot be used and
 * IoError for reads or allocations that failed, and the file reader relies on that split when it
 * combines two results.
 */
#include "engine/process/hosted_state/hosted_state_format.h"

#include <cstring>
#include <new>

#include "engine/process/persistence/atomic_file.h"
#include "engine/process/persistence/fnv1a64.h"

namespace kova {
namespace p = kova::platform;

namespace {

// Four characters without a terminating zero, so sizeof is the exact length to compare and write.
constexpr char kHostedStateMagic[4] = {'K', 'O', 'I', 'S'};

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would not fit
// after moving 24 bits.
std::uint32_t loadU32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

std::uint64_t loadU64(const unsigned char* bytes) {
    return static_cast<std::uint64_t>(loadU32(bytes)) | (static_cast<std::uint64_t>(loadU32(bytes + 4)) << 32);
}

// Appends the lowest byte first, the order loadU32 and loadU64 expect. `bytes` must not exceed 8,
// the width of the value.
void storeLe(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFu));
}

// Returns false so that callers can record the reason and leave in one statement.
bool refuse(std::string* error, StateReadKind& kind, StateReadKind why, const char* text) {
    kind = why;
    if (error != nullptr) *error = text;
    return false;
}

bool readFailed(std::string* error, StateReadKind& kind, const char* operation, p::DWORD code) {
    // An early end means the file is too short, which is a fault of its contents; other codes say
    // that reading itself failed.
    kind = code == p::ERROR_HANDLE_EOF ? StateReadKind::Invalid : StateReadKind::IoError;
    setWin32Error(error, operation, code);
    return false;
}

}  // namespace

// Chains one running hash over the three parts. The order is part of the format: changing it would
// make existing version 2 files fail their check.
std::uint64_t hostedStateChecksum(std::string_view identity, std::string_view pluginPath, std::string_view chunk) {
    return fnv1a64Update(fnv1a64Update(fnv1a64(identity), pluginPath), chunk);
}

// The fields add up to 4 + 4 + 4 + 4 + 8 + 8 = 32 bytes and must stay in step with the offsets
// that readStateHeader uses.
std::string encodeHostedStateHeader(std::string_view identity, std::string_view pluginPath, std::string_view chunk) {
    std::string header(kHostedStateMagic, sizeof kHostedStateMagic);
    storeLe(header, kStateVersion, 4);
    storeLe(header, identity.size(), 4);
    storeLe(header, pluginPath.size(), 4);
    storeLe(header, chunk.size(), 8);
    storeLe(header, hostedStateChecksum(identity, pluginPath, chunk), 8);
    return header;
}

bool readStateHeader(StateByteSource& source, StateFileHeader& header, std::string* error, StateReadKind& kind) {
    kind = StateReadKind::Ok;
    p::DWORD code = 0;
    unsigned char bytes[kStateHeaderBytes];
    if (!source.readExact(bytes, sizeof bytes, code)) return readFailed(error, kind, "ReadFile(state header)", code);
    header.version = loadU32(bytes + 4);
    if (std::memcmp(bytes, kHostedStateMagic, sizeof kHostedStateMagic) != 0 || (header.version != 1 && header.version != 2)) {
        return refuse(error, kind, StateReadKind::Invalid, "state file has an unsupported magic or version");
    }
    header.identityBytes = loadU32(bytes + 8);
    header.pathBytes = loadU32(bytes + 12);
    header.chunkBytes = loadU64(bytes + 16);
    // Comes before the lengths are summed or used as buffer sizes, so a huge value in the header
    // cannot wrap the sum or trigger a huge allocation.
    if (header.identityBytes > kStateMaxIdentityBytes || header.pathBytes > kStateMaxPathBytes ||
        header.chunkBytes > kStateMaxChunkBytes) {
        return refuse(error, kind, StateReadKind::Invalid, "state file contains an out-of-range length");
    }
    if (header.chunkBytes == 0) {
        return refuse(error, kind, StateReadKind::Invalid, "state file contains an empty state chunk");
    }
    header.checksum = 0;
    // The version decides whether 8 more bytes follow. Reading them for version 1 would swallow
    // the start of the identity.
    if (header.version == 2) {
        unsigned char checksum[kStateChecksumBytes];
        if (!source.readExact(checksum, sizeof checksum, code)) {
            return readFailed(error, kind, "ReadFile(state checksum)", code);
        }
        header.checksum = loadU64(checksum);
    }
    // For lengths 10, 20 and 100 this is 154 bytes in version 1 and 162 in version 2. Requiring
    // equality rejects trailing bytes as well as a cut-off file.
    const std::uint64_t expectedSize = kStateHeaderBytes + (header.version == 2 ? kStateChecksumBytes : 0) +
                                       header.identityBytes + header.pathBytes + header.chunkBytes;
    std::uint64_t actualSize = 0;
    if (!source.size(actualSize) || actualSize != expectedSize) {
        return refuse(error, kind, StateReadKind::Invalid, "state file length does not match its header");
    }
    return true;
}

bool parseHostedStateSource(StateByteSource& source, std::string_view expectedIdentity,
                            std::string_view expectedPluginPath, std::vector<std::uint8_t>& chunk,
                            std::string* error, StateReadKind& kind) {
    chunk.clear();
    StateFileHeader header;
    if (!readStateHeader(source, header, error, kind)) return false;
    const std::uint64_t identityBytes = header.identityBytes;
    const std::uint64_t pathBytes = header.pathBytes;
    const std::uint64_t chunkBytes = header.chunkBytes;
    p::DWORD code = 0;
    std::string identity;
    std::string pluginPath;
    try {
        identity.resize(static_cast<std::size_t>(identityBytes));
        pluginPath.resize(static_cast<std::size_t>(pathBytes));
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the file, so it is not reported as Invalid.
        return refuse(error, kind, StateReadKind::IoError, "could not allocate state-file identity buffers");
    }
    if (!source.readExact(identity.data(), identityBytes, code) ||
        !source.readExact(pluginPath.data(), pathBytes, code)) {
        return readFailed(error, kind, "ReadFile(state identity)", code);
    }
    // Checked before the chunk is allocated, so a file of another plug-in costs no large buffer.
    if (identity != expectedIdentity || pluginPath != expectedPluginPath) {
        return refuse(error, kind, StateReadKind::Invalid, "state-file plugin identity does not match");
    }
    try {
        chunk.resize(static_cast<std::size_t>(chunkBytes));
    } catch (const std::bad_alloc&) {
        chunk.clear();
        return refuse(error, kind, StateReadKind::IoError, "could not allocate plugin state buffer");
    }
    // The chunk may be partly filled when a read fails, hence the clear: callers get a complete
    // chunk or an empty one.
    if (!source.readExact(chunk.data(), chunkBytes, code)) {
        chunk.clear();
        return readFailed(error, kind, "ReadFile(state blob)", code);
    }
    if (header.version == 2) {
        const std::string_view blob(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        // Hashes the strings read from the file, which at this point equal the expected ones.
        if (hostedStateChecksum(identity, pluginPath, blob) != header.checksum) {
            chunk.clear();
            return refuse(error, kind, StateReadKind::Invalid, "state file checksum does not match its payload");
        }
    }
    return true;
}

bool MemoryStateSource::readExact(void* buffer, std::uint64_t count, p::DWORD& error) {
    // The position stays within the size, so the subtraction cannot wrap, whereas adding `count`
    // to the position could. With 10 bytes, position 8 and count 3, 3 > 2 fails and moves the
    // position to the end.
    if (count > bytes_.size() - position_) {
        position_ = bytes_.size();
        error = p::ERROR_HANDLE_EOF;
        return false;
    }
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (count != 0) std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(count));
    position_ += static_cast<std::size_t>(count);
    return true;
}

bool MemoryStateSource::size(std::uint64_t& bytes) {
    // The total size, not what is left, because readStateHeader asks after it has already read the
    // header.
    bytes = bytes_.size();
    return true;
}

}  // namespace kova
