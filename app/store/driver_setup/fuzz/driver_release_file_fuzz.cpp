// Arbitrary release-file bytes through the reader of the shipped driver release file.
#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

#include "app/store/driver_setup/driver_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const juce::MemoryBlock bytes(data, size);
    (void)kova::steam::driverBuildOfReleaseText(bytes.toString());
    return 0;
}
