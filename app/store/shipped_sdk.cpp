/*
 * Builds the pinned size and digest into one constant shared by callers.
 */
#include "app/store/shipped_sdk.h"

#include "kova/steam_sdk_pins.h"

namespace kova::steam {

const ShippedSdk& shippedSdk() {
    static constexpr ShippedSdk kShipped{KOVA_STEAM_SDK_SIZE, KOVA_STEAM_SDK_SHA256_BYTES};
    return kShipped;
}

}  // namespace kova::steam
