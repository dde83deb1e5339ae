// Cryptography Next Generation (CNG) subset: the system's random generator.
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

}  // namespace kova::platform
