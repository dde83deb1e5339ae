// Cryptography Next Generation (CNG) subset: the system's random generator and SHA-256.
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

using BCRYPT_ALG_HANDLE = void*;

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);

constexpr bool BCRYPT_SUCCESS(NTSTATUS status) { return status >= 0; }

constexpr ULONG BCRYPT_RNG_USE_ENTROPY_IN_BUFFER = 0x00000001;
constexpr ULONG BCRYPT_USE_SYSTEM_PREFERRED_RNG = 0x00000002;

// Fills `buffer` with `size` random bytes. Only the system-preferred generator is
// available: `algorithm` must be null and the flags exactly BCRYPT_USE_SYSTEM_PREFERRED_RNG.
// A null algorithm without that flag → STATUS_INVALID_HANDLE; a provider handle with the
// flag, any other flag, or a null buffer of non-zero size → STATUS_INVALID_PARAMETER.
// A generator failure → STATUS_UNSUCCESSFUL.
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, BYTE* buffer, ULONG size, ULONG flags);

// SHA-256 through the CNG hash calls. The provider is opened for "SHA256" only; its
// "ObjectLength" property (a 4-byte ULONG) sizes the caller's hash object buffer, which
// BCryptCreateHash then uses. Null handles or pointers, a short buffer or an unknown
// algorithm or property → STATUS_INVALID_PARAMETER (STATUS_INVALID_HANDLE for a handle
// that is not one); a digest buffer must hold exactly 32 bytes.
using BCRYPT_HASH_HANDLE = void*;
using BCRYPT_HANDLE = void*;

inline constexpr char16_t BCRYPT_SHA256_ALGORITHM[] = u"SHA256";
inline constexpr char16_t BCRYPT_OBJECT_LENGTH[] = u"ObjectLength";
constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225u);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);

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

// Test hook: the named step fails with STATUS_UNSUCCESSFUL on the calling thread until the
// hook is reset with CngStep::None. GetPropertyWrongSize answers "ObjectLength" with 2 bytes.
enum class CngStep { None, OpenProvider, GetProperty, GetPropertyWrongSize, CreateHash, HashData, FinishHash };
void failCngStepForTesting(CngStep step);

// Test hook: while set, BCryptGenRandom with valid arguments fails with STATUS_UNSUCCESSFUL on
// every thread (the generator's own failure, which callers must survive).
void failRandomGeneratorForTesting(bool fail);

}  // namespace kova::platform
