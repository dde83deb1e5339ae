// Any bytes as an icon image and as an icon group; a decoded image is scaled as the
// shell stand-in does.
#include <cstddef>
#include <cstdint>

#include "kova/platform/shell/pe_icons.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace pe = kova::platform::pe;
    pe::IconImage image;
    if (pe::decodeIconImage(data, size, image)) (void)pe::scaleIcon(image, 64);
    const auto entries = pe::parseIconGroup(data, size);
    if (!entries.empty()) (void)pe::bestGroupEntry(entries, 64);
    pe::ResourceReader reader;
    if (reader.open(pe::bufferReader(data, size), size)) {
        for (std::size_t i = 0; i < 2; ++i) (void)pe::readExecutableIcon(reader, i, 64, image);
    }
    return 0;
}
