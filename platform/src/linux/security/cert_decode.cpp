// CryptDecodeObjectEx for names, key usages and policies, and CertRDNValueToStrW, on OpenSSL's
// parsers. A decoded structure is one block: the records first, then the texts and bytes they
// point to, so that one LocalFree (or the caller's buffer) holds all of it.
#include "kova/platform/crypt/cert_decode.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kova/platform/text.h"

namespace kova::platform {
namespace {

// The final 1 asks for the numeric form even where OpenSSL knows a name. OBJ_obj2txt returns the
// full length needed, so a result of 128 or more means the text was cut; an empty string is
// returned then, not a partial identifier.
std::string dotted(const ASN1_OBJECT* object) {
    char text[128];
    const int n = OBJ_obj2txt(text, sizeof text, object, 1);
    return n > 0 && n < static_cast<int>(sizeof text) ? std::string(text) : std::string();
}

// Lays records and their data out in one block: a first pass with no base counts the bytes,
// a second writes them.
class Block {
public:
    // With a null base the methods return null and just advance the count. Both passes must
    // therefore make the same calls in the same order, or the measured size would not match what
    // is written.
    explicit Block(unsigned char* base) : base_(base) {}
    template <class T>
    T* records(std::size_t count) {
        // Pads the offset up to the type's alignment: 61 becomes 64 for an 8-byte type. The offset
        // is relative to the base, so the base has to be suitably aligned itself.
        align(alignof(T));
        T* at = base_ ? reinterpret_cast<T*>(base_ + used_) : nullptr;
        used_ += sizeof(T) * count;
        return at;
    }
    // Adds no padding, so the data may begin at an odd offset; readers of wider units have to copy
    // it out. A size of zero consumes nothing and permits a null `data`.
    BYTE* bytes(const void* data, std::size_t size) {
        BYTE* at = base_ ? base_ + used_ : nullptr;
        if (at && size) std::memcpy(at, data, size);
        used_ += size;
        return at;
    }
    // Counts and copies the terminating zero as well.
    char* text(const std::string& s) { return reinterpret_cast<char*>(bytes(s.c_str(), s.size() + 1)); }
    std::size_t used() const { return used_; }

private:
    void align(std::size_t a) { used_ = (used_ + a - 1) / a * a; }
    unsigned char* base_;
    std::size_t used_ = 0;
};

// `value` holds UTF-16 code units for the UTF-8, BMP and universal types, and the unconverted
// content bytes for the others. `type` still names the type found in the certificate data.
struct Attribute {
    std::string oid;
    DWORD type;
    std::vector<std::uint8_t> value;
};
// Each qualifier pairs its dotted identifier with its DER encoding, which is empty if encoding
// gave nothing.
struct Policy {
    std::string oid;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> qualifiers;
};

// What one structure decodes to, before it is laid out.
struct Decoded {
    // A decode fills the one member that matches the requested structure. Here the outer vector is
    // the sequence of RDNs and the inner one the attributes that share an RDN.
    std::vector<std::vector<Attribute>> rdns;
    std::vector<std::string> usages;
    std::vector<Policy> policies;
};

// Replaces what `out` held with the text's bytes, without a terminator: two code units give four
// bytes. layOut adds the terminator later.
void appendUtf16(const std::u16string& text, std::vector<std::uint8_t>& out) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    out.assign(p, p + text.size() * sizeof(char16_t));
}

bool attributeOf(const X509_NAME_ENTRY* entry, Attribute& out) {
    out.oid = dotted(X509_NAME_ENTRY_get_object(entry));
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    const unsigned char* bytes = ASN1_STRING_get0_data(value);
    const int length = ASN1_STRING_length(value);
    switch (ASN1_STRING_type(value)) {
    case V_ASN1_PRINTABLESTRING: out.type = CERT_RDN_PRINTABLE_STRING; break;
    case V_ASN1_NUMERICSTRING: out.type = CERT_RDN_NUMERIC_STRING; break;
    case V_ASN1_IA5STRING: out.type = CERT_RDN_IA5_STRING; break;
    case V_ASN1_T61STRING: out.type = CERT_RDN_TELETEX_STRING; break;
    case V_ASN1_VISIBLESTRING: out.type = CERT_RDN_VISIBLE_STRING; break;
    case V_ASN1_OCTET_STRING: out.type = CERT_RDN_OCTET_STRING; break;
    case V_ASN1_UTF8STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING: {
        // The original type is recorded although the value is converted to UTF-16 for all three;
        // CertRDNValueToStrW depends on that same convention.
        out.type = ASN1_STRING_type(value) == V_ASN1_UTF8STRING  ? CERT_RDN_UTF8_STRING
                   : ASN1_STRING_type(value) == V_ASN1_BMPSTRING ? CERT_RDN_BMP_STRING
                                                                 : CERT_RDN_UNIVERSAL_STRING;
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, value);
        if (n < 0) return false;
        // OpenSSL allocated this buffer; the owner frees it on the failed conversion below as well
        // as on success.
        const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(utf8, [](unsigned char* p) { OPENSSL_free(p); });
        std::u16string text;
        if (!utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n)), text))
            return false;
        appendUtf16(text, out.value);
        return true;
    }
    default: out.type = CERT_RDN_ENCODED_BLOB; break;
    }
    out.value.assign(bytes, bytes + length);
    return true;
}

bool decodeName(const unsigned char* p, long size, Decoded& out) {
    const unsigned char* q = p;
    // The leading :: selects OpenSSL's type, since the plain name is the structure selector that
    // layOut compares with.
    const std::unique_ptr<::X509_NAME, void (*)(::X509_NAME*)> name(d2i_X509_NAME(nullptr, &q, size), X509_NAME_free);
    // The parser moves `q` past what it consumed. Stopping short of the end means bytes follow the
    // name, and the input is refused.
    if (!name || q != p + size) return false;
    int lastSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name.get()); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name.get(), i);
        const int set = X509_NAME_ENTRY_set(entry);
        // OpenSSL keeps a flat list in which entries of one RDN share a set number. Sets 0, 1, 1,
        // 2 give three RDNs with one, two and one attributes.
        if (out.rdns.empty() || set != lastSet) out.rdns.emplace_back();
        lastSet = set;
        Attribute attribute;
        if (!attributeOf(entry, attribute)) return false;
        out.rdns.back().push_back(std::move(attribute));
    }
    return true;
}

bool decodeUsages(const unsigned char* p, long size, Decoded& out) {
    const unsigned char* q = p;
    EXTENDED_KEY_USAGE* eku = d2i_EXTENDED_KEY_USAGE(nullptr, &q, size);
    if (!eku) return false;
    const bool whole = q == p + size;
    // `whole` in the loop condition keeps usages from being collected when trailing bytes follow,
    // while the stack is still freed below.
    for (int i = 0; whole && i < sk_ASN1_OBJECT_num(eku); ++i) out.usages.push_back(dotted(sk_ASN1_OBJECT_value(eku, i)));
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    return whole;
}

bool decodePolicies(const unsigned char* p, long size, Decoded& out) {
    const unsigned char* q = p;
    CERTIFICATEPOLICIES* policies = d2i_CERTIFICATEPOLICIES(nullptr, &q, size);
    if (!policies) return false;
    bool ok = q == p + size;
    for (int i = 0; ok && i < sk_POLICYINFO_num(policies); ++i) {
        const POLICYINFO* info = sk_POLICYINFO_value(policies, i);
        Policy policy{dotted(info->policyid), {}};
        // A policy without qualifiers has a null stack, for which OpenSSL reports -1, so the loop
        // does not run.
        for (int j = 0; j < sk_POLICYQUALINFO_num(info->qualifiers); ++j) {
            const POLICYQUALINFO* qualifier = sk_POLICYQUALINFO_value(info->qualifiers, j);
            std::vector<std::uint8_t> der;
            unsigned char* encoded = nullptr;
            int n = -1;
            // The qualifier's identifier tells which member of the union `d` is in use. Whichever
            // it is gets encoded back to DER, because the result carries qualifiers as encoded
            // bytes. With `encoded` null, the i2d functions allocate the buffer themselves.
            if (OBJ_obj2nid(qualifier->pqualid) == NID_id_qt_cps && qualifier->d.cpsuri) {
                n = i2d_ASN1_IA5STRING(qualifier->d.cpsuri, &encoded);
            } else if (OBJ_obj2nid(qualifier->pqualid) == NID_id_qt_unotice && qualifier->d.usernotice) {
                n = i2d_USERNOTICE(qualifier->d.usernotice, &encoded);
            } else if (qualifier->d.other) {
                n = i2d_ASN1_TYPE(qualifier->d.other, &encoded);
            }
            if (n > 0) der.assign(encoded, encoded + n);
            // Runs for failed encodings too; freeing null does nothing.
            OPENSSL_free(encoded);
            policy.qualifiers.emplace_back(dotted(qualifier->pqualid), std::move(der));
        }
        out.policies.push_back(std::move(policy));
    }
    CERTIFICATEPOLICIES_free(policies);
    return ok;
}

// Called twice with the same data: a null base yields the size, a real one writes. Pointers into
// the block are stored just when there is a base, but the reservations are made regardless. The
// kinds are compared as pointer values, not as strings.
std::size_t layOut(const Decoded& d, LPCSTR kind, unsigned char* base) {
    Block block(base);
    if (kind == X509_NAME) {
        auto* info = block.records<CERT_NAME_INFO>(1);
        auto* rdns = block.records<CERT_RDN>(d.rdns.size());
        std::vector<CERT_RDN_ATTR*> attributes;
        // The attribute arrays for the whole name are reserved before any text, so records stay
        // together at the front. Their addresses are kept here for the filling loop below.
        for (const auto& rdn : d.rdns) attributes.push_back(block.records<CERT_RDN_ATTR>(rdn.size()));
        for (std::size_t r = 0; r < d.rdns.size(); ++r) {
            for (std::size_t a = 0; a < d.rdns[r].size(); ++a) {
                const Attribute& attribute = d.rdns[r][a];
                char* oid = block.text(attribute.oid);
                BYTE* value = block.bytes(attribute.value.data(), attribute.value.size());
                // Terminated as Windows leaves its texts, not counted in cbData.
                block.bytes("\0\0", 2);
                if (base) attributes[r][a] = {oid, attribute.type, {static_cast<DWORD>(attribute.value.size()), value}};
            }
            if (base) rdns[r] = {static_cast<DWORD>(d.rdns[r].size()), d.rdns[r].empty() ? nullptr : attributes[r]};
        }
        if (base) *info = {static_cast<DWORD>(d.rdns.size()), d.rdns.empty() ? nullptr : rdns};
    } else if (kind == X509_ENHANCED_KEY_USAGE) {
        // With one usage "1.3.6.1.5.5.7.3.1" on a 64-bit build, the record takes 16 bytes, the
        // pointer array 8 and the text 18 with its zero: 42 in total.
        auto* usage = block.records<CERT_ENHKEY_USAGE>(1);
        auto* pointers = block.records<char*>(d.usages.size());
        for (std::size_t i = 0; i < d.usages.size(); ++i) {
            char* text = block.text(d.usages[i]);
            if (base) pointers[i] = text;
        }
        if (base) *usage = {static_cast<DWORD>(d.usages.size()), d.usages.empty() ? nullptr : pointers};
    } else {
        auto* info = block.records<CERT_POLICIES_INFO>(1);
        auto* policies = block.records<CERT_POLICY_INFO>(d.policies.size());
        std::vector<CERT_POLICY_QUALIFIER_INFO*> qualifiers;
        // As for names, the qualifier arrays come before the first text; an empty one is reported
        // as null further down, because its reserved address would belong to whatever follows.
        for (const auto& policy : d.policies) qualifiers.push_back(block.records<CERT_POLICY_QUALIFIER_INFO>(policy.qualifiers.size()));
        for (std::size_t i = 0; i < d.policies.size(); ++i) {
            const Policy& policy = d.policies[i];
            char* oid = block.text(policy.oid);
            for (std::size_t j = 0; j < policy.qualifiers.size(); ++j) {
                char* qualifierOid = block.text(policy.qualifiers[j].first);
                const auto& der = policy.qualifiers[j].second;
                BYTE* bytes = block.bytes(der.data(), der.size());
                if (base) qualifiers[i][j] = {qualifierOid, {static_cast<DWORD>(der.size()), bytes}};
            }
            if (base)
                policies[i] = {oid, static_cast<DWORD>(policy.qualifiers.size()),
                               policy.qualifiers.empty() ? nullptr : qualifiers[i]};
        }
        if (base) *info = {static_cast<DWORD>(d.policies.size()), d.policies.empty() ? nullptr : policies};
    }
    return block.used();
}

}  // namespace

// Decodes fully first, then delivers in one of three ways. With the allocate flag, `out` receives
// a pointer to a new block; with a null `out`, just the size is reported; otherwise the caller's
// buffer is filled. Pointers inside the result refer to that same block, so copying it elsewhere
// byte by byte would leave them aimed at the old place.
BOOL CryptDecodeObjectEx(DWORD encoding, LPCSTR structType, const BYTE* encoded, DWORD encodedSize, DWORD flags, void*,
                         void* out, DWORD* outSize) {
    const bool allocate = (flags & CRYPT_DECODE_ALLOC_FLAG) != 0;
    const bool known = structType == X509_NAME || structType == X509_ENHANCED_KEY_USAGE || structType == X509_CERT_POLICIES;
    if (!(encoding & X509_ASN_ENCODING) || !known || (!encoded && encodedSize) || !outSize || (allocate && !out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Decoded decoded;
    const auto* p = static_cast<const unsigned char*>(encoded);
    const long size = static_cast<long>(encodedSize);
    // Empty input is a decoding failure, not an invalid parameter, and does not reach the parsers.
    const bool ok = encodedSize > 0 && (structType == X509_NAME                 ? decodeName(p, size, decoded)
                                        : structType == X509_ENHANCED_KEY_USAGE ? decodeUsages(p, size, decoded)
                                                                                : decodePolicies(p, size, decoded));
    if (!ok) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return FALSE;
    }
    const std::size_t needed = layOut(decoded, structType, nullptr);
    if (allocate) {
        // One block that LocalFree (free) releases.
        auto* block = static_cast<unsigned char*>(std::calloc(1, needed));
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        layOut(decoded, structType, block);
        *static_cast<void**>(out) = block;
        *outSize = static_cast<DWORD>(needed);
        return TRUE;
    }
    if (!out) {
        *outSize = static_cast<DWORD>(needed);
        return TRUE;
    }
    // The needed size is stored even on failure, so the caller can retry with a buffer large
    // enough; nothing is written to the one it passed.
    if (*outSize < needed) {
        *outSize = static_cast<DWORD>(needed);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    layOut(decoded, structType, static_cast<unsigned char*>(out));
    *outSize = static_cast<DWORD>(needed);
    return TRUE;
}

// Returns a count of UTF-16 units including the terminator. A missing value or an unhandled type
// renders as empty text, so the result is then 1, not an error.
DWORD CertRDNValueToStrW(DWORD valueType, const CERT_RDN_VALUE_BLOB* value, LPWSTR text, DWORD textUnits) {
    std::u16string rendered;
    if (value && (value->pbData || value->cbData == 0)) {
        switch (valueType) {
        case CERT_RDN_PRINTABLE_STRING:
        case CERT_RDN_NUMERIC_STRING:
        case CERT_RDN_IA5_STRING:
        case CERT_RDN_VISIBLE_STRING:
        case CERT_RDN_TELETEX_STRING:
            // One unit per byte, as Windows widens these 8-bit strings.
            for (DWORD i = 0; i < value->cbData; ++i) rendered += static_cast<char16_t>(value->pbData[i]);
            break;
        case CERT_RDN_UTF8_STRING:
        case CERT_RDN_BMP_STRING:
        case CERT_RDN_UNIVERSAL_STRING:
            // The three types are read as UTF-16, as attributeOf stored them. The division drops
            // an odd last byte: 5 bytes give 2 units. The bytes are copied since they need not be
            // aligned for char16_t.
            rendered.resize(value->cbData / sizeof(char16_t));
            if (!rendered.empty()) std::memcpy(rendered.data(), value->pbData, rendered.size() * sizeof(char16_t));
            break;
        default: break;
        }
    }
    const DWORD needed = static_cast<DWORD>(rendered.size() + 1);
    if (!text || textUnits == 0) return needed;
    // The zero-length case has returned already, so the subtraction cannot wrap. Five characters
    // into a buffer of 4 units leave three plus the terminator, and 4 is returned; a caller
    // detects the cut by asking for the needed size first.
    const DWORD n = std::min<DWORD>(textUnits - 1, static_cast<DWORD>(rendered.size()));
    if (n) std::memcpy(text, rendered.data(), n * sizeof(char16_t));
    text[n] = 0;
    return n + 1;
}

}  // namespace kova::platform
