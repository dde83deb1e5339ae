// Probe result images through the decoder; whatever it accepts must re-encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/hosting/scan/probe_result.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> image(data, data + size);
    std::uint32_t status = 0;
    std::vector<kova::ProbeDescriptor> classes;
    if (!kova::decodeProbeResult(image, status, classes)) return 0;
    std::vector<std::uint8_t> again;
    if (!kova::encodeProbeResult(status, classes, again) || again != image) std::abort();
    return 0;
}
