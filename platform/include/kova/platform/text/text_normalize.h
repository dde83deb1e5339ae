// Unicode normalisation with the Win32 NormalizeString contract (composed form C only).
#pragma once

#include "kova/platform/base.h"

namespace kova::platform {

enum NORM_FORM { NormalizationOther = 0, NormalizationC = 0x1, NormalizationD = 0x2 };

// Win32 semantics: cwSrcLength -1 means NUL-terminated (the terminator is converted and
// counted); cwDstLength 0 asks for the needed size. A destination too small → the negative
// of the needed size and ERROR_INSUFFICIENT_BUFFER; a lone surrogate → 0 and
// ERROR_NO_UNICODE_TRANSLATION; another form → 0 and ERROR_INVALID_PARAMETER.
int NormalizeString(NORM_FORM normForm, LPCWSTR src, int cwSrcLength, LPWSTR dst, int cwDstLength);

// Test knob: the next `count` conversions into a destination report ERROR_INSUFFICIENT_BUFFER
// as Windows may when its estimate was short.
void setNormalizeInsufficientBufferRepeats(int count);

}  // namespace kova::platform
