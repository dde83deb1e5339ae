/*
 * Hashes a list of chunks as one continuous message, so where the cuts fall does not change the
 * digest. Every chunk is checked before a provider is opened; after that the hash handle lives
 * inside the provider handle, and a failure at any step ends in false. The digest holds a result
 * only after true. The other functions build fixed-width number chunks to feed in and turn digest
 * bytes into text.
 */
#include "engine/process/persistence/sha256_chunks.h"

#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "kova/platform/security/crypto.h"

namespace kova {
namespace p = kova::platform;

bool sha256Chunks(const std::string_view* chunks, std::size_t count, Sha256Digest& digest) {
    for (std::size_t i = 0; i < count; ++i) {
        // BCryptHashData takes a 32-bit length, so a longer chunk would be cut by the cast further
        // down. Refusing here also leaves no handle to close.
        if (chunks[i].size() > std::numeric_limits<p::ULONG>::max()) return false;
        if (!chunks[i].empty() && chunks[i].data() == nullptr) return false;
    }
    p::BCRYPT_ALG_HANDLE provider = nullptr;
    if (!p::BCRYPT_SUCCESS(p::BCryptOpenAlgorithmProvider(&provider, p::BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return false;
    }
    bool ok = false;
    p::ULONG objectLength = 0;
    p::ULONG resultSize = 0;
    if (p::BCRYPT_SUCCESS(p::BCryptGetProperty(provider, p::BCRYPT_OBJECT_LENGTH,
                                               reinterpret_cast<p::BYTE*>(&objectLength), sizeof objectLength,
                                               &resultSize, 0)) &&
        resultSize == sizeof objectLength && objectLength != 0) {
        // Kept in 64-bit words so the provider's state is aligned.
        std::vector<std::uint64_t> object;
        // A failed allocation leaves `object` empty, which skips the hash and still reaches the
        // provider's close.
        try {
            // Rounds up to whole words: 326 bytes become 41 words, or 328 bytes.
            object.resize((objectLength + 7u) / 8u);
        } catch (const std::bad_alloc&) {
            object.clear();
        }
        p::BCRYPT_HASH_HANDLE hash = nullptr;
        if (!object.empty() &&
            p::BCRYPT_SUCCESS(p::BCryptCreateHash(provider, &hash, reinterpret_cast<p::BYTE*>(object.data()),
                                                  objectLength, nullptr, 0, 0))) {
            ok = true;
            for (std::size_t i = 0; i < count && ok; ++i) {
                ok = p::BCRYPT_SUCCESS(p::BCryptHashData(hash, reinterpret_cast<const p::BYTE*>(chunks[i].data()),
                                                         static_cast<p::ULONG>(chunks[i].size()), 0));
            }
            ok = ok && p::BCRYPT_SUCCESS(p::BCryptFinishHash(hash, digest.data(),
                                                             static_cast<p::ULONG>(digest.size()), 0));
            // The hash state lives in `object`, so the handle goes before that buffer does.
            p::BCryptDestroyHash(hash);
        }
    }
    p::BCryptCloseAlgorithmProvider(provider, 0);
    return ok;
}

std::string bigEndian32(std::uint32_t value) {
    std::string out(4, '\0');
    // Most significant byte first: 0x01020304 is shifted by 24, 16, 8 and 0 and gives 01 02 03 04.
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((value >> (24 - 8 * i)) & 0xFFu);
    return out;
}

std::string bigEndian64(std::uint64_t value) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((value >> (56 - 8 * i)) & 0xFFu);
    return out;
}

std::string lowerHex(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace kova
