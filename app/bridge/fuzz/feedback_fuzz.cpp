// Any message text: a message taken is non-empty, at most 2000 UTF-16 units, and taken
// again unchanged once normalised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/bridge/feedback_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const juce::String text = juce::String::fromUTF8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    juce::String normalised;
    if (!validateFeedback("bug", text, normalised)) {
        if (normalised.isNotEmpty()) std::abort();
        return 0;
    }
    juce::String again;
    if (normalised.isEmpty() || normalised.toUTF16().length() > 2000 || !validateFeedback("other", normalised, again) ||
        again != normalised) {
        std::abort();
    }
    return 0;
}
