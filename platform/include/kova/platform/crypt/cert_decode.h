// Decoding of certificate structures as CryptDecodeObjectEx gives them, and the rendering of
// one name attribute's value as CertRDNValueToStrW does.
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/security/code_trust.h"

namespace kova::platform {

using LPCSTR = const char*;

// The structure kinds are small numbers in a pointer, as Windows passes them.
inline const LPCSTR X509_NAME = reinterpret_cast<LPCSTR>(7);
inline const LPCSTR X509_CERT_POLICIES = reinterpret_cast<LPCSTR>(16);
inline const LPCSTR X509_ENHANCED_KEY_USAGE = reinterpret_cast<LPCSTR>(36);

constexpr DWORD CRYPT_DECODE_ALLOC_FLAG = 0x8000;
constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310Bu;

// Value types of a name attribute. Printable, numeric, IA5, visible and teletex values hold
// their bytes; UTF8String and BMPString values hold UTF-16 units (cbData counts bytes).
constexpr DWORD CERT_RDN_ANY_TYPE = 0;
constexpr DWORD CERT_RDN_ENCODED_BLOB = 1;
constexpr DWORD CERT_RDN_OCTET_STRING = 2;
constexpr DWORD CERT_RDN_NUMERIC_STRING = 3;
constexpr DWORD CERT_RDN_PRINTABLE_STRING = 4;
constexpr DWORD CERT_RDN_TELETEX_STRING = 5;
constexpr DWORD CERT_RDN_IA5_STRING = 7;
constexpr DWORD CERT_RDN_VISIBLE_STRING = 9;
constexpr DWORD CERT_RDN_UNIVERSAL_STRING = 11;
constexpr DWORD CERT_RDN_BMP_STRING = 12;
constexpr DWORD CERT_RDN_UTF8_STRING = 13;

using CERT_RDN_VALUE_BLOB = CRYPT_DATA_BLOB;
using CRYPT_OBJID_BLOB = CRYPT_DATA_BLOB;

struct CERT_RDN_ATTR {
    char* pszObjId;
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
};
struct CERT_RDN {
    DWORD cRDNAttr;
    CERT_RDN_ATTR* rgRDNAttr;
};
struct CERT_NAME_INFO {
    DWORD cRDN;
    CERT_RDN* rgRDN;
};

struct CERT_POLICY_QUALIFIER_INFO {
    char* pszPolicyQualifierId;
    CRYPT_OBJID_BLOB Qualifier;
};
struct CERT_POLICY_INFO {
    char* pszPolicyIdentifier;
    DWORD cPolicyQualifier;
    CERT_POLICY_QUALIFIER_INFO* rgPolicyQualifier;
};
struct CERT_POLICIES_INFO {
    DWORD cPolicyInfo;
    CERT_POLICY_INFO* rgPolicyInfo;
};

// X509_NAME (the attributes in encoded order), X509_ENHANCED_KEY_USAGE (CERT_ENHKEY_USAGE)
// and X509_CERT_POLICIES. With CRYPT_DECODE_ALLOC_FLAG `out` receives a pointer to one block
// that LocalFree releases; else `out` is the caller's buffer of *outSize bytes (null for the
// size; a short size → FALSE with ERROR_MORE_DATA). Bytes that do not decode as the structure
// (or leave bytes over) → FALSE with CRYPT_E_ASN1_BADTAG; another kind → ERROR_INVALID_PARAMETER.
BOOL CryptDecodeObjectEx(DWORD encoding, LPCSTR structType, const BYTE* encoded, DWORD encodedSize, DWORD flags,
                         void* decodePara, void* out, DWORD* outSize);

// The value as text: units written with the terminator (truncated to fit), or with a null
// buffer or no room the units needed. A type it cannot render gives the empty text (1).
DWORD CertRDNValueToStrW(DWORD valueType, const CERT_RDN_VALUE_BLOB* value, LPWSTR text, DWORD textUnits);

}  // namespace kova::platform
