// Automation's value types, shared by the dispatch-style interfaces (the desktop shell's
// window collection, the Task Scheduler): counted strings and the variant record.
#pragma once

#include "kova/platform/com.h"

namespace kova::platform {

// Counted strings: the length in bytes sits before the first unit, a zero unit after the last.
using BSTR = char16_t*;
BSTR SysAllocString(const char16_t* text);  // null for a null text or no memory
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);               // units, 0 for null

constexpr VARTYPE VT_BSTR = 8;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        BSTR bstrVal;  // freed by VariantClear
        LONGLONG llVal;
    };
};
void VariantInit(VARIANT* value);
// Frees a string value and empties it; an unknown type → DISP_E_BADVARTYPE.
HRESULT VariantClear(VARIANT* value);
// A VT_BSTR variant over `text` for an input parameter (not owned: the caller keeps the text
// alive and never clears the variant).
VARIANT variantText(const char16_t* text);

using VARIANT_BOOL = short;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);

}  // namespace kova::platform
