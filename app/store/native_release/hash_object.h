// SHA-256 and SHA-384 through the system's CNG hash calls, with failure words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kova/platform/security/crypto.h"

namespace kova::native_release::detail {

class HashObject {
public:
    HashObject() = default;
    HashObject(const HashObject&) = delete;
    HashObject& operator=(const HashObject&) = delete;
    ~HashObject() { close(); }

    // "SHA256" or "SHA384"; "hash_provider" or "hash_create".
    void open(const char16_t* algorithm);
    // "hash_bound" above 4294967295 bytes in one call, "hash_data".
    void update(const void* bytes, std::uint64_t size);
    // "hash_size", "hash_finish".
    std::vector<std::uint8_t> finish();
    void close();

    // Seam: lets a test hand update() a size beyond what it could allocate; the bytes are then
    // never read because the bound refuses them first.
    static void updateSizeOnlyForTesting(HashObject& hash, std::uint64_t size) { hash.update(nullptr, size); }

private:
    platform::BCRYPT_ALG_HANDLE provider_ = nullptr;
    platform::BCRYPT_HASH_HANDLE hash_ = nullptr;
};

// One-shot digests over a byte string.
std::vector<std::uint8_t> sha256(const std::string& bytes);
std::vector<std::uint8_t> sha384(const std::string& bytes);

}  // namespace kova::native_release::detail
