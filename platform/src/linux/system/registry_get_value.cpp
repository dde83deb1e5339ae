/*
 * Answers one registry value query in a single call: it opens the sub-key when one is named, reads
 * the value with RegQueryValueExW, then judges the stored type against the types the caller
 * accepts in flags. The type and size reach the caller only after that check passes.
 */
#include "kova/platform/registry/registry_get_value.h"

namespace kova::platform {

namespace {

// Unknown types map to 0, so the mask test in RegGetValueW rejects them whatever flags the caller
// passes.
DWORD typeFlag(DWORD type) {
    switch (type) {
        case REG_NONE: return 0x00000001;
        case REG_SZ: return RRF_RT_REG_SZ;
        case REG_EXPAND_SZ: return 0x00000004;
        case REG_BINARY: return RRF_RT_REG_BINARY;
        case REG_DWORD: return RRF_RT_REG_DWORD;
        case 7: return 0x00000020;   // REG_MULTI_SZ
        case 11: return 0x00000040;  // REG_QWORD
        default: return 0;
    }
}

}  // namespace

LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, DWORD* type, void* data,
                     DWORD* dataBytes) {
    if ((flags & RRF_RT_ANY) == 0 || (data && !dataBytes)) return ERROR_INVALID_PARAMETER;
    HKEY opened = key;
    if (subKey && *subKey) {
        const REGSAM view = (flags & RRF_SUBKEY_WOW6464KEY) ? KEY_WOW64_64KEY : 0;
        const LSTATUS status = RegOpenKeyExW(key, subKey, 0, KEY_QUERY_VALUE | view, &opened);
        if (status != ERROR_SUCCESS) return status;
    }
    DWORD stored = 0;
    DWORD size = data ? *dataBytes : 0;
    LSTATUS status = RegQueryValueExW(opened, valueName, nullptr, &stored, static_cast<BYTE*>(data), data ? &size : &size);
    if (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        // A REG_EXPAND_SZ value needs RRF_NOEXPAND as well as its type bit, because nothing here
        // expands it.
        if ((typeFlag(stored) & flags) == 0 || (stored == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND))) {
            status = ERROR_UNSUPPORTED_TYPE;
        } else if (type) {
            *type = stored;
        }
        if (dataBytes && status != ERROR_UNSUPPORTED_TYPE) *dataBytes = size;
    }
    // Closes just the sub-key opened above; the caller's own key stays open.
    if (opened != key) RegCloseKey(opened);
    return status;
}

}  // namespace kova::platform
