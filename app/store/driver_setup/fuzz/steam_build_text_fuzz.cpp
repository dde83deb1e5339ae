// Arbitrary UTF-16 units through the registry build value's text parse, and the kept
// characters of the setup's words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/store/driver_setup/driver_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    (void)kova::steam::parseSteamBuildText(text);
    const std::string error = kova::steam::keptErrorWord(text);
    const std::string version = kova::steam::keptEngineVersion(text);
    if (error.size() > 64 || version.size() > 32) std::abort();
    for (const char c : error)
        if (!((c >= 'a' && c <= 'z') || c == '_')) std::abort();
    for (const char c : version)
        if (!((c >= '0' && c <= '9') || c == '.')) std::abort();
    return 0;
}
