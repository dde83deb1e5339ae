// Arbitrary bytes as failed-applies.json: the reader answers an object or nothing, and the
// question about each component never fails on what the object holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/services/update_files/failed_applies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const juce::var record = parseFailedApplies(bytes);
    if (!record.isVoid() && record.getDynamicObject() == nullptr) std::abort();
    if (size > kMaxFailedAppliesBytes && !record.isVoid()) std::abort();
    for (const char* component : {"app", "engine", "driver"}) {
        for (const juce::int64 now : {juce::int64{0}, juce::int64{1800000000000}, juce::int64{9223372036854775807}}) {
            failedBeforeAt(record, component, "2.0.1", now);
        }
    }
    return 0;
}
