// The build's source repository setting, apart from the checks so that they need no build
// settings of their own.
#include "app/store/native_release/receipt.h"
#include "kova/build_settings.h"

namespace kova::native_release {

const char* compiledSourceRepository() { return kova::build::releaseSourceRepository; }

}  // namespace kova::native_release
