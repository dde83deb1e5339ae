// Cryptography Next Generation (CNG) subset: the system's random generator, SHA-256 and
// SHA-384, and ECDSA P-384 signature verification.
#pragma once

#include "kova/platform/base.h"
#include "kova/platform/nt_status.h"

namespace kova::platform {

using BCRYPT_ALG_HANDLE = void*;

constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);

constexpr bool BCRYPT_SUCCESS(NTSTATUS status) { return status >= 0; }

constexpr ULONG BCRYPT_RNG_USE_ENTROPY_IN_BUFFER = 0x00000001;
constexpr ULONG BCRYPT_USE_SYSTEM_PREFERRED_RNG = 0x00000002;

// Fills `buffer` with `size` random bytes. Only the system-preferred generator is
// available: `algorithm` must be null and the flags exactly BCRYPT_USE_SYSTEM_PREFERRED_RNG.
// A null algorithm without that flag → STATUS_INVALID_HANDLE; a provider handle with the
// flag, any other flag, or a null buffer of non-zero size → STATUS_INVALID_PARAMETER.
// A generator failure → STATUS_UNSUCCESSFUL.
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, BYTE* buffer, ULONG size, ULONG flags);

// SHA-256 and SHA-384 through the CNG hash calls. The provider is opened for "SHA256",
// "SHA384" or "ECDSA_P384" (the last for keys only). "ObjectLength" (a 4-byte ULONG) sizes a
// caller's hash object buffer; BCryptCreateHash takes that buffer, or a null buffer of size 0,
// in which case the hash keeps its state itself until BCryptDestroyHash. "HashDigestLength"
// answers 32 or 48. Null handles or pointers, a short buffer or an unknown property →
// STATUS_INVALID_PARAMETER (STATUS_INVALID_HANDLE for a handle that is not one, STATUS_NOT_FOUND
// for an unknown algorithm); a digest buffer must hold exactly the digest length.
using BCRYPT_HASH_HANDLE = void*;
using BCRYPT_HANDLE = void*;

inline constexpr char16_t BCRYPT_SHA256_ALGORITHM[] = u"SHA256";
inline constexpr char16_t BCRYPT_SHA384_ALGORITHM[] = u"SHA384";
inline constexpr char16_t BCRYPT_ECDSA_P384_ALGORITHM[] = u"ECDSA_P384";
inline constexpr char16_t BCRYPT_OBJECT_LENGTH[] = u"ObjectLength";
inline constexpr char16_t BCRYPT_HASH_LENGTH[] = u"HashDigestLength";
constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225u);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
constexpr NTSTATUS STATUS_INVALID_SIGNATURE = static_cast<NTSTATUS>(0xC000A000u);

NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR algorithmId, LPCWSTR implementation,
                                     ULONG flags);
NTSTATUS BCryptGetProperty(BCRYPT_HANDLE object, LPCWSTR property, BYTE* output, ULONG outputSize, ULONG* resultSize,
                           ULONG flags);
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, BYTE* hashObject,
                          ULONG hashObjectSize, BYTE* secret, ULONG secretSize, ULONG flags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, const BYTE* input, ULONG inputSize, ULONG flags);
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, BYTE* output, ULONG outputSize, ULONG flags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags);

// ECDSA P-384 public keys and signature checks. A key is imported from an "ECCPUBLICBLOB":
// the BCRYPT_ECCKEY_BLOB header (magic BCRYPT_ECDSA_PUBLIC_P384_MAGIC, cbKey 48) followed by
// X and Y, 48 bytes each, big-endian (104 bytes in all). A point not on the curve, a wrong
// magic, length or blob size → STATUS_INVALID_PARAMETER. BCryptVerifySignature takes the
// digest that was signed and the 96-byte signature r then s (each 48 bytes, big-endian); a
// signature that does not verify → STATUS_INVALID_SIGNATURE.
using BCRYPT_KEY_HANDLE = void*;

inline constexpr char16_t BCRYPT_ECCPUBLIC_BLOB[] = u"ECCPUBLICBLOB";
constexpr ULONG BCRYPT_ECDSA_PUBLIC_P384_MAGIC = 0x33534345u;

struct BCRYPT_ECCKEY_BLOB {
    ULONG dwMagic;
    ULONG cbKey;
};

NTSTATUS BCryptImportKeyPair(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE importKey, LPCWSTR blobType,
                             BCRYPT_KEY_HANDLE* key, const BYTE* input, ULONG inputSize, ULONG flags);
NTSTATUS BCryptVerifySignature(BCRYPT_KEY_HANDLE key, void* paddingInfo, const BYTE* hash, ULONG hashSize,
                               const BYTE* signature, ULONG signatureSize, ULONG flags);
NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key);

// Test hook: the named step fails with STATUS_UNSUCCESSFUL on the calling thread until the
// hook is reset with CngStep::None. GetPropertyWrongSize answers a property with 2 bytes;
// OpenSignatureProvider fails only the opening of a signature (ECDSA) provider.
enum class CngStep {
    None,
    OpenProvider,
    OpenSignatureProvider,
    GetProperty,
    GetPropertyWrongSize,
    CreateHash,
    HashData,
    FinishHash,
    ImportKeyPair,
    VerifySignature,
};
void failCngStepForTesting(CngStep step);

// Test view of the CNG calls on the calling thread: how many provider, hash and key handles are
// open, and how many BCryptVerifySignature calls were made since the last reset.
struct CngCallCounts {
    int openProviders = 0;
    int openHashes = 0;
    int openKeys = 0;
    int verifyCalls = 0;
};
CngCallCounts cngCallCountsForTesting();
void resetCngCallCountsForTesting();

// Test hook: while set, BCryptGenRandom with valid arguments fails with STATUS_UNSUCCESSFUL on
// every thread (the generator's own failure, which callers must survive).
void failRandomGeneratorForTesting(bool fail);

}  // namespace kova::platform
