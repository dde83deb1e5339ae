// Arbitrary text through the DriverVer build number parse: an answer is 0 or within its range,
// and reads back from the four parts it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/store/driver_setup/driver_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::uint32_t build = kova::steam::parseDriverBuildNumber(text);
    if (build != 0) {
        if (build < 1000000u || build > 4293999999u) std::abort();
        const std::string again = std::to_string(build / 1000000) + "." + std::to_string(build / 10000 % 100) + "." +
                                  std::to_string(build / 100 % 100) + "." + std::to_string(build % 100);
        if (kova::steam::parseDriverBuildNumber(again) != build) std::abort();
    }
    return 0;
}
