// Any bytes as an executable: the resource tree is walked and every listed resource read.
#include <cstddef>
#include <cstdint>

#include "kova/platform/system/pe_resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace pe = kova::platform::pe;
    pe::ResourceReader reader;
    if (!reader.open(pe::bufferReader(data, size), size)) return 0;
    for (std::uint32_t type : {pe::kRtIcon, pe::kRtGroupIcon, pe::kRtVersion}) {
        for (const pe::Resource& r : reader.list(type)) (void)reader.data(r, 1u << 20);
    }
    return 0;
}
