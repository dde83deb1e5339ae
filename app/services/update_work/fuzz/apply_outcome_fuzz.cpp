// Arbitrary bytes as the update helper's outcome record. A word found belongs to an entry of
// exactly that component and version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/services/update_work/apply_outcome.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const juce::var value = parseApplyOutcome(std::string_view(reinterpret_cast<const char*>(data), size));
    if (size == 0 || size > kMaxApplyOutcomeBytes) {
        if (!value.isVoid()) std::abort();
        return 0;
    }
    for (const char* component : {"app", "engine", "driver"}) {
        for (const char* version : {"1.0.1.0", "1.4.0.2", ""}) {
            const juce::String word = readApplyOutcome(value, component, version);
            if (word.isEmpty()) continue;
            // The word must come from a matching entry.
            bool found = false;
            if (const juce::Array<juce::var>* list = value.getProperty("components", {}).getArray()) {
                for (const juce::var& entry : *list) {
                    found = found || (entry.getProperty("component", {}).toString() == component &&
                                      entry.getProperty("version", {}).toString() == version &&
                                      entry.getProperty("outcome", {}).toString() == word);
                }
            }
            if (!found) std::abort();
        }
    }
    return 0;
}
