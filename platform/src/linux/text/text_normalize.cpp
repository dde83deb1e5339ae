/*
 * Normalises UTF-16 text to form C through ICU, with the return values and error codes of the
 * Windows function. The input is checked first, then measured, and only then written. A settable
 * counter can make the next writing calls report a short buffer.
 */
#include "kova/platform/text/text_normalize.h"

#include <unicode/unorm2.h>

#include <atomic>

namespace kova::platform {

namespace {

std::atomic<int> insufficientRepeats{0};

// Requires each high surrogate to be followed by a low one, and no low one to stand alone.
bool wellFormedUtf16(const char16_t* text, int length) {
    for (int i = 0; i < length; ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= length || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

void setNormalizeInsufficientBufferRepeats(int count) { insufficientRepeats.store(count); }

int NormalizeString(NORM_FORM normForm, LPCWSTR src, int cwSrcLength, LPWSTR dst, int cwDstLength) {
    if (normForm != NormalizationC || !src || cwSrcLength < -1 || cwDstLength < 0 || (cwDstLength > 0 && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int length = cwSrcLength;
    if (length == -1) {
        length = 0;
        while (src[length] != 0) ++length;
        ++length;  // the terminator is normalised and counted as well
    }
    if (!wellFormedUtf16(src, length)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto* source = reinterpret_cast<const UChar*>(src);
    status = U_ZERO_ERROR;
    const int32_t needed = unorm2_normalize(nfc, source, length, nullptr, 0, &status);
    // Measuring without a buffer normally ends in the overflow status, so that one is not an error
    // here.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (cwDstLength == 0) return needed > 0 ? needed : 1;  // Windows never asks for nothing
    int pending = insufficientRepeats.load();
    // A failed exchange reloads pending, so concurrent calls each use up one repeat and the
    // counter does not drop below zero. Size queries return earlier and use none.
    while (pending > 0 && !insufficientRepeats.compare_exchange_weak(pending, pending - 1)) {
    }
    if (pending > 0 || cwDstLength < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        // The negated size tells the caller how much room to provide.
        return -needed;
    }
    status = U_ZERO_ERROR;
    const int32_t written = unorm2_normalize(nfc, source, length, reinterpret_cast<UChar*>(dst), cwDstLength, &status);
    if (U_FAILURE(status)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    return written;
}

}  // namespace kova::platform
