/*
 * Allocates and frees length-prefixed strings and manages the variants that carry them. A BSTR
 * points just past a 32-bit byte count, so freeing and measuring step back one uint32_t to reach
 * the start of the block.
 */
#include "kova/platform/system/automation.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kova::platform {

BSTR SysAllocString(const char16_t* text) {
    if (text == nullptr) return nullptr;
    std::size_t units = 0;
    while (text[units] != 0) ++units;
    // Keeps the byte count within 32 bits: 0x3FFFFFFF units make 0x7FFFFFFE bytes.
    if (units > 0x3FFFFFFF) return nullptr;
    auto* block = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) + (units + 1) * sizeof(char16_t)));
    if (block == nullptr) return nullptr;
    // The count leaves out the terminator: "ab" stores 4 in a 10-byte block.
    block[0] = static_cast<std::uint32_t>(units * sizeof(char16_t));
    auto* out = reinterpret_cast<char16_t*>(block + 1);
    std::memcpy(out, text, (units + 1) * sizeof(char16_t));
    return out;
}

void SysFreeString(BSTR text) {
    if (text != nullptr) std::free(reinterpret_cast<std::uint32_t*>(text) - 1);
}

UINT SysStringLen(BSTR text) {
    return text == nullptr ? 0 : static_cast<UINT>((reinterpret_cast<std::uint32_t*>(text) - 1)[0] / sizeof(char16_t));
}

void VariantInit(VARIANT* value) {
    if (value) std::memset(value, 0, sizeof *value);
}

HRESULT VariantClear(VARIANT* value) {
    if (!value) return S_OK;
    switch (value->vt) {
        case VT_EMPTY:
        case VT_I4: break;
        case VT_BSTR: SysFreeString(value->bstrVal); break;
        // An unhandled type leaves the variant as it was, with nothing freed.
        default: return DISP_E_BADVARTYPE;
    }
    std::memset(value, 0, sizeof *value);
    return S_OK;
}

// Borrows the pointer without copying, so text must outlive the variant and VariantClear must not
// be called on it unless text came from SysAllocString.
VARIANT variantText(const char16_t* text) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = const_cast<BSTR>(text);
    return value;
}

}  // namespace kova::platform
