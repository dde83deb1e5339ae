#include "updater/package/package_digest.h"

#include <vector>

#include "kova/platform/crypto.h"

namespace kova::updater {

namespace p = kova::platform;

bool sha256File(std::FILE* stream, std::u16string& out) {
    out.clear();
    if (stream == nullptr || std::fseek(stream, 0, SEEK_SET) != 0) return false;
    p::BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (p::BCryptOpenAlgorithmProvider(&algorithm, p::BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return false;
    p::BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = p::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    std::vector<unsigned char> block(1u << 20);
    while (ok) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), stream);
        if (got > 0) ok = p::BCryptHashData(hash, block.data(), static_cast<p::ULONG>(got), 0) == 0;
        if (got < block.size()) {
            ok = ok && std::ferror(stream) == 0;
            break;
        }
    }
    unsigned char digest[32];
    ok = ok && p::BCryptFinishHash(hash, digest, sizeof digest, 0) == 0;
    if (hash != nullptr) p::BCryptDestroyHash(hash);
    p::BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) return false;
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    for (unsigned char b : digest) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return true;
}

}  // namespace kova::updater
