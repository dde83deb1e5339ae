/*
 * Hashes a byte range with SHA-256 through the Windows CNG provider and returns it as 64
 * lower-case hex digits. Failure at any step yields an empty string, after the handles opened so
 * far are closed.
 */
#include "app/services/transport/body_digest.h"

#include <array>
#include <limits>
#include <vector>

#include "kova/platform/security/crypto.h"

namespace p = kova::platform;

juce::String sha256LowerHex(const void* data, std::size_t size) {
    // BCryptHashData takes its length as a ULONG, so a larger size would be cut and only part of
    // the data hashed; a null pointer passes only with size 0.
    if (size > std::numeric_limits<p::ULONG>::max() || (data == nullptr && size > 0)) return {};
    p::BCRYPT_ALG_HANDLE provider = nullptr;
    if (!p::BCRYPT_SUCCESS(p::BCryptOpenAlgorithmProvider(&provider, p::BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return {};
    std::array<p::BYTE, 32> digest{};
    bool ok = false;
    p::ULONG objectLength = 0, resultSize = 0;
    if (p::BCRYPT_SUCCESS(p::BCryptGetProperty(provider, p::BCRYPT_OBJECT_LENGTH, reinterpret_cast<p::BYTE*>(&objectLength),
                                               sizeof objectLength, &resultSize, 0)) &&
        resultSize == sizeof objectLength && objectLength != 0) {
        // Kept in 64-bit words so the provider's state is aligned.
        std::vector<std::uint64_t> object((objectLength + 7u) / 8u);
        p::BCRYPT_HASH_HANDLE hash = nullptr;
        if (p::BCRYPT_SUCCESS(p::BCryptCreateHash(provider, &hash, reinterpret_cast<p::BYTE*>(object.data()), objectLength,
                                                  nullptr, 0, 0))) {
            ok = p::BCRYPT_SUCCESS(p::BCryptHashData(hash, static_cast<const p::BYTE*>(data), static_cast<p::ULONG>(size), 0)) &&
                 p::BCRYPT_SUCCESS(p::BCryptFinishHash(hash, digest.data(), static_cast<p::ULONG>(digest.size()), 0));
            // The hash goes before its provider and while `object`, the memory it works in, still
            // exists.
            p::BCryptDestroyHash(hash);
        }
    }
    p::BCryptCloseAlgorithmProvider(provider, 0);
    // Group size 0 leaves out the spaces that toHexString would otherwise put between bytes.
    return ok ? juce::String::toHexString(digest.data(), static_cast<int>(digest.size()), 0) : juce::String();
}
