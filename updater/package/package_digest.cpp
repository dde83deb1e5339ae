/*
 * Computes the SHA-256 of a whole stdio stream through the Windows CNG functions and gives it as
 * 64 lowercase hex digits. The wrapper class owns the two handles; its constructor can't report
 * failure, so ready() must be checked before data is added, and finish() comes last. On failure
 * the output text is left empty.
 */
#include "updater/package/package_digest.h"

#include <cstdint>
#include <vector>

#include "kova/platform/crt/crt_streams.h"
#include "kova/platform/security/crypto.h"

namespace kova::updater {
namespace {

namespace p = kova::platform;

constexpr std::size_t kHashBlock = 1048576;

class Sha256 {
public:
    Sha256() {
        if (!p::BCRYPT_SUCCESS(p::BCryptOpenAlgorithmProvider(&provider_, p::BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            provider_ = nullptr;
            return;
        }
        if (!p::BCRYPT_SUCCESS(p::BCryptCreateHash(provider_, &hash_, nullptr, 0, nullptr, 0, 0))) hash_ = nullptr;
    }
    // The hash was created from the provider, so it goes first. Either handle may be null after a
    // failed constructor.
    ~Sha256() {
        if (hash_ != nullptr) p::BCryptDestroyHash(hash_);
        if (provider_ != nullptr) p::BCryptCloseAlgorithmProvider(provider_, 0);
    }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    bool ready() const { return hash_ != nullptr; }
    bool add(const std::uint8_t* bytes, std::size_t size) {
        return p::BCRYPT_SUCCESS(p::BCryptHashData(hash_, bytes, static_cast<p::ULONG>(size), 0));
    }
    bool finish(std::uint8_t (&digest)[32]) {
        return p::BCRYPT_SUCCESS(p::BCryptFinishHash(hash_, digest, sizeof digest, 0));
    }

private:
    p::BCRYPT_ALG_HANDLE provider_ = nullptr;
    p::BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

bool sha256File(std::FILE* stream, std::u16string& out) {
    out.clear();
    // Rewinding makes the digest cover the whole file, wherever the caller left the position.
    if (stream == nullptr || p::_fseeki64(stream, 0, SEEK_SET) != 0) return false;
    Sha256 hash;
    if (!hash.ready()) return false;
    std::vector<std::uint8_t> block(kHashBlock);
    for (;;) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), stream);
        if (got == 0) break;
        if (!hash.add(block.data(), got)) return false;
    }
    // A read of 0 bytes means either the end or an error. Without this test a failed read would
    // yield a valid-looking digest of only the first part.
    if (std::ferror(stream) != 0) return false;
    std::uint8_t digest[32] = {};
    if (!hash.finish(digest)) return false;
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    out.reserve(64);
    // High half first: the byte 0xA7 becomes "a7".
    for (std::uint8_t byte : digest) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
    }
    return true;
}

}  // namespace kova::updater
