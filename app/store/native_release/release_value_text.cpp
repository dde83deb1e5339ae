/*
 * Turns the build's release macros into one constant table of C strings and hands out a reference
 * to it.
 */
#include "app/store/native_release/release_value_text.h"

#include "kova/release_values.h"

namespace kova::native_release {

const ReleaseValueText& releaseValueText() {
    // The macros are matched to the fields by position, and the fields share one type, so a
    // swapped pair would still compile: keep the struct's order.
    static constexpr ReleaseValueText kText{KOVA_RELEASE_KEY_ID,
                                            KOVA_RELEASE_PUBLIC_X,
                                            KOVA_RELEASE_PUBLIC_Y,
                                            KOVA_RELEASE_CERTIFICATE_SHA256,
                                            KOVA_RELEASE_CERTIFICATE_SUBJECT,
                                            KOVA_RELEASE_PUBLISHER,
                                            KOVA_RELEASE_VALID_FROM,
                                            KOVA_RELEASE_VALID_UNTIL,
                                            KOVA_RELEASE_REQUEST_NONCE,
                                            KOVA_RELEASE_CONTRACT_SHA256};
    return kText;
}

}  // namespace kova::native_release
