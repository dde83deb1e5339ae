// The build's Steamworks SDK settings, apart from the checks so that they need no build
// settings of their own.
#include "app/store/native_release/package_binding.h"
#include "kova/build_settings.h"

namespace kova::native_release {

DeliveryValues compiledDeliveryValues() {
    return DeliveryValues{kova::build::steamSdkVersion, kova::build::steamSdkClosureSha256};
}

}  // namespace kova::native_release
