// RegGetValueW over the registry stand-in (registry.h): a value of a key or of one of its
// subkeys, with a type filter.
#pragma once

#include "kova/platform/registry/registry.h"

namespace kova::platform {

constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
constexpr DWORD RRF_NOEXPAND = 0x10000000;
constexpr DWORD RRF_SUBKEY_WOW6464KEY = 0x00010000;
constexpr LSTATUS ERROR_UNSUPPORTED_TYPE = 1630;

// The subkey (may be null) is opened for reading in the key's view (or the 64-bit view with
// RRF_SUBKEY_WOW6464KEY). A type the flags do not allow → ERROR_UNSUPPORTED_TYPE; a value
// larger than the buffer → ERROR_MORE_DATA with the size; null data asks for the size.
// REG_EXPAND_SZ is never expanded here, so RRF_NOEXPAND is required to read one.
LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, DWORD* type, void* data,
                     DWORD* dataBytes);

}  // namespace kova::platform
