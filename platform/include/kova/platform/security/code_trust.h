// Code trust: WinVerifyTrust with the generic verify action and the certificate texts, digests
// and key usages read from the signer. PE files carry Authenticode signatures; the programs
// of this platform (ELF) carry a trailer [CMS SignedData][u32 length]["KOVASIG1"] over the
// bytes before it. Chains are built against the world's "trust/roots.pem" and exposed leaf
// first, ending at the trusted root. With WTD_REVOKE_WHOLECHAIN the chain below the root is
// checked against the world's revocation lists ("trust/crl/", and "trust/crl-online/" unless
// WTD_CACHE_ONLY_URL_RETRIEVAL is set): CERT_E_REVOCATION_FAILURE when an issuer's list is
// missing, CERT_E_REVOKED for a listed certificate; a world without "trust/crl" checks none.
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/guid.h"

namespace kova::platform {

using HWND = void*;

// {00AAC56B-CD44-11d0-8CC2-00C04FC295EE}
inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11d0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

constexpr DWORD WTD_UI_NONE = 2;
constexpr DWORD WTD_REVOKE_NONE = 0;
constexpr DWORD WTD_REVOKE_WHOLECHAIN = 1;
constexpr DWORD WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x00000080;
constexpr DWORD WTD_CHOICE_FILE = 1;
constexpr DWORD WTD_STATEACTION_IGNORE = 0;
constexpr DWORD WTD_STATEACTION_VERIFY = 1;
constexpr DWORD WTD_STATEACTION_CLOSE = 2;
constexpr DWORD WTD_CACHE_ONLY_URL_RETRIEVAL = 0x1000;

constexpr LONG TRUST_E_NOSIGNATURE = static_cast<LONG>(0x800B0100u);
constexpr LONG TRUST_E_BAD_DIGEST = static_cast<LONG>(0x80096010u);
constexpr LONG TRUST_E_SUBJECT_FORM_UNKNOWN = static_cast<LONG>(0x800B0003u);
constexpr LONG TRUST_E_PROVIDER_UNKNOWN = static_cast<LONG>(0x800B0001u);
constexpr LONG CERT_E_EXPIRED = static_cast<LONG>(0x800B0101u);
constexpr LONG CERT_E_UNTRUSTEDROOT = static_cast<LONG>(0x800B0109u);
constexpr LONG CERT_E_CHAINING = static_cast<LONG>(0x800B010Au);
constexpr LONG CERT_E_WRONG_USAGE = static_cast<LONG>(0x800B0110u);
constexpr LONG CERT_E_REVOKED = static_cast<LONG>(0x800B010Cu);
constexpr LONG CERT_E_REVOCATION_FAILURE = static_cast<LONG>(0x800B010Eu);

struct WINTRUST_FILE_INFO {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    const GUID* pgKnownSubject;
};

struct WINTRUST_DATA {
    DWORD cbStruct;
    void* pPolicyCallbackData;
    void* pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    WINTRUST_FILE_INFO* pFile;
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    void* pSignatureSettings;
};

struct CRYPT_DATA_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CERT_NAME_BLOB = CRYPT_DATA_BLOB;

struct CERT_EXTENSION {
    char* pszObjId;
    BOOL fCritical;
    CRYPT_DATA_BLOB Value;
};

// The parts of a certificate's information the product reads: the names, and the extensions
// in the certificate's order (their values as encoded).
struct CERT_INFO {
    CERT_NAME_BLOB Issuer;
    CERT_NAME_BLOB Subject;
    DWORD cExtension;
    CERT_EXTENSION* rgExtension;
};

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    CERT_INFO* pCertInfo;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPT_PROVIDER_CERT {
    DWORD cbStruct;
    PCCERT_CONTEXT pCert;
};

struct CRYPT_PROVIDER_SGNR {
    DWORD cbStruct;
    DWORD csCertChain;
    CRYPT_PROVIDER_CERT* pasCertChain;
};

struct CRYPT_PROVIDER_DATA {
    DWORD cbStruct;
    DWORD csSigners;
    CRYPT_PROVIDER_SGNR* pasSigners;
};

// Verifies the file's signature and chain. With WTD_STATEACTION_VERIFY the state handle in
// `data` keeps the signer until a WTD_STATEACTION_CLOSE call on the same data releases it.
// Statuses: 0; TRUST_E_NOSIGNATURE (a PE or ELF file without a signature); TRUST_E_BAD_DIGEST
// (the signed bytes changed, or the signature does not verify); CERT_E_UNTRUSTEDROOT,
// CERT_E_CHAINING, CERT_E_EXPIRED (the chain); CERT_E_WRONG_USAGE (a signer whose key usages
// leave code signing out); TRUST_E_SUBJECT_FORM_UNKNOWN (neither format,
// or unreadable); TRUST_E_PROVIDER_UNKNOWN for another action.
// A file description with a handle (hFile neither null nor invalid) is verified over the bytes
// of that open file; the path is then only its name.
LONG WinVerifyTrust(HWND window, const GUID* action, void* data);
// Test hook: how many verifications of this process read through the handle.
unsigned long long trustReadsThroughHandle(HANDLE file);

CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state);
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD signerIndex, BOOL counterSigner,
                                                    DWORD counterSignerIndex);
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD certIndex);

constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;
constexpr DWORD CERT_X500_NAME_STR = 3;
constexpr DWORD CERT_NAME_STR_REVERSE_FLAG = 0x02000000;
constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
constexpr DWORD CERT_NAME_ATTR_TYPE = 3;
inline constexpr const char* szOID_ORGANIZATION_NAME = "2.5.4.10";

// Windows' X.500 text: short names (CN, O, OU, L, S, C, E, ...; other types as their dotted
// identifier), ", " between the parts, last part first with CERT_NAME_STR_REVERSE_FLAG, and a
// value in double quotes (inner quotes doubled) when it is empty, has edge spaces or any of
// , + = " < > # ; or a line break. Returns the units written with the terminator, or, with a
// null buffer or no room, the units needed (then truncated and terminated when there is room).
DWORD CertNameToStrW(DWORD encoding, const CERT_NAME_BLOB* name, DWORD strType, LPWSTR text, DWORD textUnits);

// CERT_NAME_SIMPLE_DISPLAY_TYPE: the subject's common name, else its first organisational
// unit, organisation, or e-mail address. CERT_NAME_ATTR_TYPE with an attribute's dotted
// identifier (a narrow text) as `typePara`: the subject's first attribute of that type, empty
// when it has none. Always terminates; returns the units with the terminator (1 for an empty text).
DWORD CertGetNameStringW(PCCERT_CONTEXT cert, DWORD type, DWORD flags, void* typePara, LPWSTR name, DWORD nameUnits);

struct CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier;
    char** rgpszUsageIdentifier;
};
constexpr DWORD CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG = 0x2;
constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004u;

// With CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG: the extension's identifiers. No extension →
// FALSE with CRYPT_E_NOT_FOUND; a null usage gives the size; a short size → ERROR_MORE_DATA.
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT cert, DWORD flags, CERT_ENHKEY_USAGE* usage, DWORD* usageSize);

// "SHA256" (or "SHA1") over the bytes; a short output → FALSE with ERROR_MORE_DATA.
BOOL CryptHashCertificate2(LPCWSTR algorithm, DWORD flags, void* reserved, const BYTE* encoded, DWORD encodedSize,
                           BYTE* hash, DWORD* hashSize);

}  // namespace kova::platform
