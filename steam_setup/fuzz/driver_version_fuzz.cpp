// The DriverVer version parser over arbitrary UTF-16 text, and the marker search over
// arbitrary bytes, each against a plain restatement of its rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "steam_setup/package/driver_version.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kova::steam_setup;
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    std::array<std::uint32_t, 4> parts{};
    if (parseDriverVerVersion(text, parts)) {
        check(parts[0] >= 1 && parts[0] <= 4293 && parts[1] <= 99 && parts[2] <= 99 && parts[3] <= 99);
        const std::u16string back = [&] {
            std::string s = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
                            std::to_string(parts[3]);
            return std::u16string(s.begin(), s.end());
        }();
        check(back == text);
        const std::uint64_t build = ((parts[0] * 100ull + parts[1]) * 100 + parts[2]) * 100 + parts[3];
        check(build == driverBuildOf(parts));
    }
    // The first bytes (up to 16) are a marker; the rest the image.
    const std::size_t split = size == 0 ? 0 : 1 + data[0] % 16;
    if (split < size) {
        const std::string_view marker(reinterpret_cast<const char*>(data + 1), std::min(split, size - 1));
        const std::string_view image(reinterpret_cast<const char*>(data + 1 + marker.size()), size - 1 - marker.size());
        check(containsMarker(image, marker) == (!marker.empty() && image.find(marker) != std::string_view::npos));
    }
    return 0;
}
