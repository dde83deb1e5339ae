// Any bytes as a certificate's name, key-usage or policies structure, decoded as the store
// setup's signer rule decodes them, and every name value rendered. A structure that decodes
// comes back in one block the same in the caller's buffer as allocated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kova/platform/crypt/cert_decode.h"
#include "kova/platform/security/security.h"

namespace {

namespace p = kova::platform;

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG.
void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const p::LPCSTR kinds[] = {p::X509_NAME, p::X509_ENHANCED_KEY_USAGE, p::X509_CERT_POLICIES};
    // The first byte picks the structure and the rest is its encoding: 4 % 3 = 1 picks the key
    // usage. A one-byte input decodes zero bytes.
    const p::LPCSTR kind = kinds[data[0] % 3];
    const p::BYTE* bytes = data + 1;
    const auto length = static_cast<p::DWORD>(size - 1);
    const p::DWORD encoding = p::X509_ASN_ENCODING | p::PKCS_7_ASN_ENCODING;
    void* block = nullptr;
    p::DWORD blockSize = 0;
    const bool decoded = p::CryptDecodeObjectEx(encoding, kind, bytes, length, p::CRYPT_DECODE_ALLOC_FLAG, nullptr, &block,
                                                &blockSize) != 0;
    // With no buffer, the call only reports the size; it must accept exactly the inputs that the
    // allocating call accepts.
    p::DWORD needed = 0;
    const bool sized = p::CryptDecodeObjectEx(encoding, kind, bytes, length, 0, nullptr, nullptr, &needed) != 0;
    check(decoded == sized);
    if (!decoded) {
        // A failed decode must leave no block behind, as this path returns without freeing one.
        check(block == nullptr);
        return 0;
    }
    check(needed == blockSize);
    // 64-bit elements align the buffer for the pointers inside the structure. The division rounds
    // down, so one more is added: 20 bytes take 3 elements, or 24 bytes.
    std::vector<std::uint64_t> own(needed / 8 + 1);
    p::DWORD ownSize = needed;
    check(p::CryptDecodeObjectEx(encoding, kind, bytes, length, 0, nullptr, own.data(), &ownSize) != 0);
    if (kind == p::X509_NAME) {
        const auto* name = static_cast<const p::CERT_NAME_INFO*>(block);
        const auto* copy = reinterpret_cast<const p::CERT_NAME_INFO*>(own.data());
        // The two results are compared field by field, because each holds pointers into its own
        // memory and the raw bytes would differ.
        check(name->cRDN == copy->cRDN);
        for (p::DWORD r = 0; r < name->cRDN; ++r) {
            check(name->rgRDN[r].cRDNAttr == copy->rgRDN[r].cRDNAttr);
            for (p::DWORD a = 0; a < name->rgRDN[r].cRDNAttr; ++a) {
                const p::CERT_RDN_ATTR& attribute = name->rgRDN[r].rgRDNAttr[a];
                check(std::strcmp(attribute.pszObjId, copy->rgRDN[r].rgRDNAttr[a].pszObjId) == 0);
                char16_t text[512];
                const p::DWORD units = p::CertRDNValueToStrW(attribute.dwValueType, &attribute.Value, text, 512);
                // The count includes the terminating zero, so an empty value gives 1, and a value
                // too long for `text` must still end within it.
                check(units >= 1 && units <= 512 && text[units - 1] == 0);
            }
        }
    } else if (kind == p::X509_ENHANCED_KEY_USAGE) {
        const auto* usage = static_cast<const p::CERT_ENHKEY_USAGE*>(block);
        // Walking each string to its end also lets a memory checker catch an identifier that lacks
        // its terminator.
        for (p::DWORD i = 0; i < usage->cUsageIdentifier; ++i) check(std::strlen(usage->rgpszUsageIdentifier[i]) < 128);
    } else {
        const auto* policies = static_cast<const p::CERT_POLICIES_INFO*>(block);
        for (p::DWORD i = 0; i < policies->cPolicyInfo; ++i) check(policies->rgPolicyInfo[i].pszPolicyIdentifier != nullptr);
    }
    // One call frees the structure with all its strings, so nothing read through `block` may be
    // used after it.
    p::LocalFree(block);
    return 0;
}
