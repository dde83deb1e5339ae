// Certificate texts, key usages and digests as the Windows certificate calls give them.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kova/platform/security/code_trust.h"
#include "kova/platform/text.h"

namespace kova::platform {
namespace {

// One row of the table typeName scans: a dotted object identifier and the label printed before the
// equals sign.
struct ShortName {
    const char* oid;
    const char16_t* name;
};
// A type with no row here prints as OID. and its dotted form, so adding a row changes the text of
// names that already hold that type.
constexpr ShortName kShortNames[] = {
    {"2.5.4.3", u"CN"},          {"2.5.4.4", u"SN"},        {"2.5.4.5", u"SERIALNUMBER"},
    {"2.5.4.6", u"C"},           {"2.5.4.7", u"L"},         {"2.5.4.8", u"S"},
    {"2.5.4.9", u"STREET"},      {"2.5.4.10", u"O"},        {"2.5.4.11", u"OU"},
    {"2.5.4.12", u"T"},          {"2.5.4.42", u"G"},        {"2.5.4.43", u"I"},
    {"2.5.4.46", u"dnQualifier"}, {"1.2.840.113549.1.9.1", u"E"}, {"0.9.2342.19200300.100.1.25", u"DC"},
    {"2.5.4.13", u"Description"}, {"2.5.4.17", u"PostalCode"}, {"2.5.4.20", u"Phone"},
};

// The last argument asks for digits even where OpenSSL knows a name. OBJ_obj2txt returns the full
// length although it cut the text to fit, so a result of 128 or more means a truncated identifier
// and gives an empty string, as a failure does.
std::string dotted(const ASN1_OBJECT* object) {
    char text[128];
    const int n = OBJ_obj2txt(text, sizeof text, object, 1);
    return n > 0 && n < static_cast<int>(sizeof text) ? std::string(text) : std::string();
}

std::u16string typeName(const ASN1_OBJECT* object) {
    const std::string oid = dotted(object);
    for (const ShortName& s : kShortNames) {
        if (oid == s.oid) return s.name;
    }
    return u"OID." + widen(oid);
}

// Goes through UTF-8 because an attribute may be stored in any of several ASN.1 string types, and
// OpenSSL converts them all to that one form. A value that cannot be converted comes back empty,
// which quoted then prints as a pair of quotes.
std::u16string valueText(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) return {};
    // Freed also when the conversion finds no memory.
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(utf8, [](unsigned char* p) { OPENSSL_free(p); });
    std::u16string out;
    // The length is passed on, so a zero byte inside the value does not end it early. A failed
    // conversion drops whatever was already written.
    if (!utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n)), out)) out.clear();
    return out;
}

// Windows quotes a value that is empty, has a space at either edge or holds a special character.
std::u16string quoted(const std::u16string& value) {
    // The empty test must come first, since front and back are undefined on an empty string.
    bool quote = value.empty() || value.front() == u' ' || value.back() == u' ';
    for (char16_t c : value) {
        if (std::u16string_view(u",+=\"\n\r<>#;").find(c) != std::u16string_view::npos) quote = true;
    }
    if (!quote) return value;
    std::u16string out = u"\"";
    for (char16_t c : value) {
        out += c;
        // A quote inside the value is doubled: A"B comes out as "A""B".
        if (c == u'"') out += u'"';
    }
    return out + u"\"";
}

// The caller owns the result and frees it with X509_NAME_free. Null stands for an absent, empty or
// undecodable blob alike.
X509_NAME* parseName(const CERT_NAME_BLOB* blob) {
    if (!blob || !blob->pbData || blob->cbData == 0) return nullptr;
    // The decoder moves the pointer it is given, so it gets a copy and the blob keeps its own.
    const unsigned char* p = blob->pbData;
    return d2i_X509_NAME(nullptr, &p, static_cast<long>(blob->cbData));
}

// Same contract as parseName, with X509_free to release the result.
X509* parseCert(PCCERT_CONTEXT cert) {
    if (!cert || !cert->pbCertEncoded || cert->cbCertEncoded == 0) return nullptr;
    const unsigned char* p = cert->pbCertEncoded;
    return d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded));
}

// Counts are in UTF-16 units and include the terminator. For the text CN=A, no buffer returns 5; a
// buffer of 3 units receives CN and a terminator and returns 3. A cut text is not reported as an
// error.
DWORD copyOut(const std::u16string& text, LPWSTR out, DWORD units) {
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (!out || units == 0) return needed;
    // One unit is held back for the terminator; units is at least 1 here, so the subtraction
    // cannot wrap.
    const DWORD n = std::min<DWORD>(units - 1, static_cast<DWORD>(text.size()));
    std::memcpy(out, text.data(), n * sizeof(char16_t));
    out[n] = 0;
    return n + 1;
}

}  // namespace

// An encoding or string form other than the one handled, or a name that does not parse, gives the
// empty text and so a count of 1.
DWORD CertNameToStrW(DWORD encoding, const CERT_NAME_BLOB* name, DWORD strType, LPWSTR text, DWORD textUnits) {
    std::u16string out;
    // The low 16 bits of strType select the form and the bits above them are flags, so the form is
    // compared after masking.
    X509_NAME* parsed = (encoding & X509_ASN_ENCODING) && (strType & 0xFFFF) == CERT_X500_NAME_STR ? parseName(name) : nullptr;
    if (parsed) {
        const bool reverse = (strType & CERT_NAME_STR_REVERSE_FLAG) != 0;
        const int count = X509_NAME_entry_count(parsed);
        // Parts of one relative name stay in their order, joined with " + "; the relative names
        // themselves are reversed.
        std::vector<std::vector<std::u16string>> rdns;
        // OpenSSL lists the attributes flat and gives each the number of its relative name; a
        // change in that number starts a new group.
        int lastSet = -1;
        for (int i = 0; i < count; ++i) {
            const X509_NAME_ENTRY* entry = X509_NAME_get_entry(parsed, i);
            const int set = X509_NAME_ENTRY_set(entry);
            if (rdns.empty() || set != lastSet) rdns.emplace_back();
            lastSet = set;
            rdns.back().push_back(typeName(X509_NAME_ENTRY_get_object(entry)) + u"=" +
                                  quoted(valueText(X509_NAME_ENTRY_get_data(entry))));
        }
        // The groups hold copies of the texts, so the parsed name can go before the output is put
        // together.
        X509_NAME_free(parsed);
        for (std::size_t r = 0; r < rdns.size(); ++r) {
            // With the groups C=US and O=X + OU=Y, the reversed text is O=X + OU=Y, C=US: the
            // groups change places, the inside of the second does not.
            const auto& rdn = rdns[reverse ? rdns.size() - 1 - r : r];
            if (r) out += u", ";
            for (std::size_t a = 0; a < rdn.size(); ++a) {
                if (a) out += u" + ";
                out += rdn[a];
            }
        }
    }
    return copyOut(out, text, textUnits);
}

// Handles the simple display name and a single attribute chosen by the dotted identifier in
// typePara. Any other request, a bad certificate or a missing attribute yields the empty text,
// count 1.
DWORD CertGetNameStringW(PCCERT_CONTEXT cert, DWORD type, DWORD, void* typePara, LPWSTR name, DWORD nameUnits) {
    std::u16string out;
    const bool attribute = type == CERT_NAME_ATTR_TYPE && typePara != nullptr;
    X509* parsed = type == CERT_NAME_SIMPLE_DISPLAY_TYPE || attribute ? parseCert(cert) : nullptr;
    if (parsed && attribute) {
        // The first attribute of that type in the subject, Windows' order of the name.
        ASN1_OBJECT* wanted = OBJ_txt2obj(static_cast<const char*>(typePara), 1);
        const X509_NAME* subject = X509_get_subject_name(parsed);
        const int at = wanted != nullptr ? X509_NAME_get_index_by_OBJ(subject, wanted, -1) : -1;
        // The entry belongs to the parsed certificate, so its text must be copied out before
        // X509_free.
        if (at >= 0) out = valueText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
        ASN1_OBJECT_free(wanted);
        X509_free(parsed);
    } else if (parsed) {
        const X509_NAME* subject = X509_get_subject_name(parsed);
        // The order is the preference: a subject with both an organization and a common name shows
        // the common name wherever it stands. The first type present ends the search, even if its
        // value converts to nothing.
        for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
            const int at = X509_NAME_get_index_by_NID(subject, nid, -1);
            if (at >= 0) {
                out = valueText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
                break;
            }
        }
        X509_free(parsed);
    }
    if (!name || nameUnits == 0) return static_cast<DWORD>(out.size() + 1);
    return copyOut(out, name, nameUnits);
}

// Reads usages from the certificate's extension only, so the caller must pass the flag that asks
// for just that. Call once without a buffer for the size, then again with one; the size counts the
// structure, the pointers and the texts together.
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT cert, DWORD flags, CERT_ENHKEY_USAGE* usage, DWORD* usageSize) {
    if (!usageSize || !(flags & CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    X509* parsed = parseCert(cert);
    if (!parsed) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // OpenSSL also returns null when the extension does not decode or occurs twice, so those cases
    // report not found too.
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(parsed, NID_ext_key_usage, nullptr, nullptr));
    X509_free(parsed);
    if (!eku) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return FALSE;
    }
    std::vector<std::string> oids;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) oids.push_back(dotted(sk_ASN1_OBJECT_value(eku, i)));
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    // Two identifiers of 17 characters need the structure, two pointers and 2 * 18 = 36 bytes of
    // text with terminators.
    std::size_t needed = sizeof(CERT_ENHKEY_USAGE) + oids.size() * sizeof(char*);
    for (const std::string& oid : oids) needed += oid.size() + 1;
    if (!usage) {
        *usageSize = static_cast<DWORD>(needed);
        return TRUE;
    }
    if (*usageSize < needed) {
        *usageSize = static_cast<DWORD>(needed);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    auto* base = reinterpret_cast<unsigned char*>(usage);
    // The block is laid out as structure, pointer array, then texts. The pointers lead into the
    // caller's own buffer, so nothing is freed separately and the filled block cannot be moved
    // bytewise.
    auto** pointers = reinterpret_cast<char**>(base + sizeof(CERT_ENHKEY_USAGE));
    char* texts = reinterpret_cast<char*>(pointers + oids.size());
    usage->cUsageIdentifier = static_cast<DWORD>(oids.size());
    usage->rgpszUsageIdentifier = oids.empty() ? nullptr : pointers;
    for (std::size_t i = 0; i < oids.size(); ++i) {
        pointers[i] = texts;
        std::memcpy(texts, oids[i].c_str(), oids[i].size() + 1);
        texts += oids[i].size() + 1;
    }
    *usageSize = static_cast<DWORD>(needed);
    return TRUE;
}

// Hashes the encoded bytes as they stand, without parsing them. The algorithm name must match
// exactly, in upper case; a null name matches neither.
BOOL CryptHashCertificate2(LPCWSTR algorithm, DWORD, void*, const BYTE* encoded, DWORD encodedSize, BYTE* hash,
                           DWORD* hashSize) {
    const std::u16string name = algorithm ? std::u16string(algorithm) : std::u16string();
    const EVP_MD* md = name == u"SHA256" ? EVP_sha256() : name == u"SHA1" ? EVP_sha1() : nullptr;
    // A null input is accepted with size 0 and gives the digest of no bytes.
    if (!md || !hashSize || (!encoded && encodedSize)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD size = static_cast<DWORD>(EVP_MD_get_size(md));
    if (!hash) {
        *hashSize = size;
        return TRUE;
    }
    // SHA256 needs 32 bytes and SHA1 20; a smaller buffer stays untouched and the needed size is
    // handed back.
    if (*hashSize < size) {
        *hashSize = size;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    unsigned int written = 0;
    if (EVP_Digest(encoded, encodedSize, hash, &written, md, nullptr) != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *hashSize = written;
    return TRUE;
}

}  // namespace kova::platform
