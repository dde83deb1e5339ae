/*
 * Builds the names and paths of state files. A current name hashes a tag, the cable and two
 * strings with SHA-256, while a legacy name formats FNV-1a hashes into a fixed buffer. The path
 * functions join such a name to the folder under LOCALAPPDATA. An empty string is the failure
 * value throughout: a failed hash, a name that does not fit or an absent folder stays empty
 * through the later steps, so a caller need test only the final result.
 */
#include "engine/process/hosted_state/hosted_state_names.h"

#include <cstdio>

#include "engine/process/persistence/fnv1a64.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_system.h"

namespace kova {
namespace p = kova::platform;

namespace {

// The tags are part of the hashed bytes, so changing one character renames every file of that kind
// and saved state is no longer found under its name. Separate tags keep instrument and chain
// digests apart for equal cables and strings.
constexpr std::string_view kInstrumentTag = "KOVA.instrument-state.filename.sha256.v1";
constexpr std::string_view kChainTag = "KOVA.chain-state.filename.sha256.v1";
constexpr std::string_view kBlobTag = "KOVA.hosted-state.blob-dedupe.sha256.v1";

// Widens each char to one UTF-16 unit without decoding, which is right only for ASCII; here it
// gets prefixes, digits and hex.
std::u16string ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// Hashing a length before each string keeps the borders distinct: "ab" with "c" has lengths 2 and
// 1, "a" with "bc" has 1 and 2, so the two pairs do not feed the same bytes.
std::string taggedName(std::string_view tag, std::uint32_t cable, std::string_view first, std::string_view second) {
    const std::string tagLength = bigEndian64(tag.size());
    const std::string cableBytes = bigEndian32(cable);
    const std::string firstLength = bigEndian64(first.size());
    const std::string secondLength = bigEndian64(second.size());
    // These views point into the strings named above, which must stay alive until the hash is
    // done; a view of a temporary would dangle.
    const std::string_view chunks[] = {tagLength, tag, cableBytes, firstLength, first, secondLength, second};
    Sha256Digest digest{};
    if (!sha256Chunks(chunks, std::size(chunks), digest)) return {};
    return lowerHex(digest.data(), digest.size());
}

std::u16string currentName(const char* prefix, std::string_view tag, std::uint32_t cable, std::string_view first,
                           std::string_view second) {
    const std::string hex = taggedName(tag, cable, first, second);
    if (hex.empty()) return {};
    return ascii(prefix + std::to_string(cable) + "_sha256_" + hex + ".bin");
}

// Names formatted into a fixed buffer, as the older builds did: one that does not fit is none.
std::u16string fitted(const char* buffer, int length, std::size_t capacity) {
    // snprintf returns the length the whole text needs, without its terminator, so a length equal
    // to the capacity is already cut: a 64-byte buffer holds 63 characters.
    if (length <= 0 || static_cast<std::size_t>(length) >= capacity) return {};
    return ascii(std::string_view(buffer, static_cast<std::size_t>(length)));
}

}  // namespace

std::u16string hostedStateDirectory() {
    bool found = false;
    const std::u16string base = p::environmentVariable(u"LOCALAPPDATA", &found);
    if (!found || base.empty()) return {};
    const std::u16string kova = base + u"\\KOVA";
    const std::u16string folder = kova + u"\\instr_state";
    // CreateDirectoryW makes one level at a time, so the parent comes first. The results are not
    // checked because the call also fails when the folder already exists.
    p::CreateDirectoryW(kova.c_str(), nullptr);
    p::CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

std::u16string hostedStatePath(const std::u16string& fileName) {
    if (fileName.empty()) return {};
    return hostedStatePathIn(hostedStateDirectory(), fileName);
}

std::u16string hostedStatePathIn(const std::u16string& folder, const std::u16string& fileName) {
    if (folder.empty() || fileName.empty()) return {};
    return folder + u"\\" + fileName;
}

std::u16string instrumentStateFileName(std::uint32_t cable, std::string_view identity, std::string_view pluginPath) {
    return currentName("cable", kInstrumentTag, cable, identity, pluginPath);
}

std::u16string instrumentStatePath(std::uint32_t cable, std::string_view identity, std::string_view pluginPath) {
    return hostedStatePath(instrumentStateFileName(cable, identity, pluginPath));
}

std::u16string legacyInstrumentStateFileName(std::uint32_t cable, std::string_view identity,
                                             std::string_view pluginPath) {
    // One running hash covers the identity, a bar and the plug-in path. The order and the bar must
    // stay as they are, or files under the old names are not found.
    const std::uint64_t hash = fnv1a64Update(fnv1a64Update(fnv1a64(identity), "|"), pluginPath);
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "cable%u_%016llx.bin", cable,
                                     static_cast<unsigned long long>(hash));
    return fitted(buffer, length, sizeof buffer);
}

std::u16string legacyInstrumentStatePath(std::uint32_t cable, std::string_view identity, std::string_view pluginPath) {
    return hostedStatePath(legacyInstrumentStateFileName(cable, identity, pluginPath));
}

std::u16string chainStateFileName(std::uint32_t cable, std::string_view instanceId, std::string_view pluginIdentity) {
    return currentName("chain", kChainTag, cable, instanceId, pluginIdentity);
}

std::u16string legacyChainStateFileName(std::uint32_t cable, std::string_view instanceId,
                                        std::string_view pluginIdentity) {
    char buffer[112];
    const int length = std::snprintf(buffer, sizeof buffer, "chain%u_inst%016llx_%016llx.bin", cable,
                                     static_cast<unsigned long long>(fnv1a64(instanceId)),
                                     static_cast<unsigned long long>(fnv1a64(pluginIdentity)));
    return fitted(buffer, length, sizeof buffer);
}

std::u16string legacyChainPositionStatePath(std::uint32_t cable, std::uint32_t position, std::string_view typeId) {
    const std::u16string folder = hostedStateDirectory();
    if (folder.empty()) return {};
    char buffer[112];
    const int length = std::snprintf(buffer, sizeof buffer, "\\chain%u_pos%u_%016llx.bin", cable, position,
                                     static_cast<unsigned long long>(fnv1a64(typeId)));
    const std::u16string name = fitted(buffer, length, sizeof buffer);
    return name.empty() ? std::u16string() : folder + name;
}

// The digest covers only the tag and the chunk, not the cable or plug-in, so equal bytes give
// equal digests wherever they belong. Use the digest only when this returns true.
bool hashStateBlob(std::string_view chunk, Sha256Digest& digest) {
    const std::string tagLength = bigEndian64(kBlobTag.size());
    const std::string chunkLength = bigEndian64(chunk.size());
    const std::string_view chunks[] = {tagLength, kBlobTag, chunkLength, chunk};
    return sha256Chunks(chunks, std::size(chunks), digest);
}

}  // namespace kova
