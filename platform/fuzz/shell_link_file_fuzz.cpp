// Any bytes as a shell link file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kova/platform/shell/shell_link_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string target;
    (void)kova::platform::lnk::readLinkTarget(data, size, target);
    return 0;
}
