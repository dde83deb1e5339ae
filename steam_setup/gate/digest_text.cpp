/*
 * Hashes bytes into SHA-256 text through CNG and compares two digest texts whatever their letter
 * case. A text that is not a full digest, such as the empty one a failed hash leaves with a
 * caller, equals nothing, not even itself.
 */
#include "steam_setup/gate/digest_text.h"

#include <algorithm>
#include <cstdint>

#include "kova/platform/security/crypto.h"

namespace kova::steam_setup {
namespace p = kova::platform;
namespace {

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }
bool isUpperHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

}  // namespace

bool sameSha256Hex(std::u16string_view a, std::u16string_view b) {
    if (a.size() != 64 || b.size() != 64) return false;
    // Every position is looked at, whatever the first difference.
    bool valid = true;
    // Collects the differing bits of every pair: 'a' and 'A' both become 0x41 and add 0, while '1'
    // and '3' add 2, which no later pair can clear.
    unsigned differences = 0;
    for (std::size_t i = 0; i < 64; ++i) {
        const char16_t x = upper(a[i]);
        const char16_t y = upper(b[i]);
        valid = valid && isUpperHex(x) && isUpperHex(y);
        differences |= static_cast<unsigned>(x ^ y);
    }
    return valid && differences == 0;
}

bool sha256Hex(std::string_view bytes, std::u16string& out) {
    p::BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!p::BCRYPT_SUCCESS(p::BCryptOpenAlgorithmProvider(&algorithm, p::BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return false;
    p::BCRYPT_HASH_HANDLE hash = nullptr;
    std::uint8_t digest[32];
    bool ok = p::BCRYPT_SUCCESS(p::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    // The hash call takes at most 4 GiB at once.
    for (std::size_t at = 0; ok && at < bytes.size();) {
        // Pieces of 1 GiB keep the length within a ULONG; 2.5 GiB goes in as three calls that feed
        // the same hash.
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1u << 30);
        ok = p::BCRYPT_SUCCESS(p::BCryptHashData(hash, reinterpret_cast<const p::BYTE*>(bytes.data() + at),
                                                 static_cast<p::ULONG>(n), 0));
        at += n;
    }
    ok = ok && p::BCRYPT_SUCCESS(p::BCryptFinishHash(hash, digest, sizeof digest, 0));
    if (hash) p::BCryptDestroyHash(hash);
    p::BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) return false;
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    // The caller's text is replaced only once every call has succeeded; a failure leaves it as it
    // was.
    out.clear();
    for (std::uint8_t b : digest) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return true;
}

}  // namespace kova::steam_setup
