/*
 * Wraps one CNG hash computation: open() acquires a provider and a hash, update() feeds bytes,
 * finish() returns the digest, and close() releases both handles. The calls must come in that
 * order, and a finished object needs open() again before it can hash more. digestOf() runs the
 * whole sequence for the one-shot functions.
 */
#include "app/store/native_release/hash_object.h"

#include "app/store/native_release/strict_json.h"

namespace kova::native_release::detail {

using namespace kova::platform;

void HashObject::open(const char16_t* algorithm) {
    close();
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&provider_, algorithm, nullptr, 0))) {
        provider_ = nullptr;
        fail("hash_provider");
    }
    if (!BCRYPT_SUCCESS(BCryptCreateHash(provider_, &hash_, nullptr, 0, nullptr, 0, 0))) {
        hash_ = nullptr;
        close();
        fail("hash_create");
    }
}

void HashObject::update(const void* bytes, std::uint64_t size) {
    // Checked before the cast to ULONG below, which would otherwise cut 4294967296 down to 0 and
    // hash nothing.
    if (size > 4294967295u) fail("hash_bound");
    if (size == 0) return;
    if (!BCRYPT_SUCCESS(BCryptHashData(hash_, static_cast<const BYTE*>(bytes), static_cast<ULONG>(size), 0))) {
        fail("hash_data");
    }
}

std::vector<std::uint8_t> HashObject::finish() {
    ULONG length = 0;
    ULONG written = 0;
    // The digest size comes from the provider, 32 bytes for SHA-256 and 48 for SHA-384, so one
    // finish() serves both.
    if (!BCRYPT_SUCCESS(BCryptGetProperty(provider_, BCRYPT_HASH_LENGTH, reinterpret_cast<BYTE*>(&length),
                                          sizeof length, &written, 0)) ||
        written != sizeof length || length == 0 || length > 64) {
        fail("hash_size");
    }
    std::vector<std::uint8_t> digest(length);
    if (!BCRYPT_SUCCESS(BCryptFinishHash(hash_, digest.data(), length, 0))) fail("hash_finish");
    return digest;
}

void HashObject::close() {
    // The hash goes before the provider it was created from; nulling both makes a repeated close()
    // harmless.
    if (hash_ != nullptr) BCryptDestroyHash(hash_);
    if (provider_ != nullptr) BCryptCloseAlgorithmProvider(provider_, 0);
    hash_ = nullptr;
    provider_ = nullptr;
}

namespace {

std::vector<std::uint8_t> digestOf(const char16_t* algorithm, const std::string& bytes) {
    HashObject hash;
    hash.open(algorithm);
    hash.update(bytes.data(), bytes.size());
    std::vector<std::uint8_t> digest = hash.finish();
    hash.close();
    return digest;
}

}  // namespace

std::vector<std::uint8_t> sha256(const std::string& bytes) { return digestOf(BCRYPT_SHA256_ALGORITHM, bytes); }
std::vector<std::uint8_t> sha384(const std::string& bytes) { return digestOf(BCRYPT_SHA384_ALGORITHM, bytes); }

}  // namespace kova::native_release::detail
