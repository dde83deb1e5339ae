// Any bytes: the notices check agrees with the layer's strict UTF-8 decoder, NUL refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/bridge/native_support/third_party_notices.h"
#include "kova/platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::u16string decoded;
    const bool expected = bytes.find('\0') == std::string::npos && kova::platform::utf8ToUtf16(bytes, decoded);
    if (isWellFormedNoticesText(data, size) != expected) std::abort();
    return 0;
}
