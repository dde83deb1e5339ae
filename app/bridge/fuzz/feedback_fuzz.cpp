// Any message text: a message taken is non-empty, at most 2000 UTF-16 units, and taken
// again unchanged once normalised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/bridge/native_support/feedback_validation.h"
#include "kova/platform/text.h"

// The page's texts arrive as well-formed Unicode (JSON strings): invalid bytes become U+FFFD.
static juce::String pageText(const std::uint8_t* data, std::size_t size) {
    const std::string valid =
        kova::platform::narrow(kova::platform::widen(std::string_view(reinterpret_cast<const char*>(data), size)));
    return juce::String::fromUTF8(valid.data(), static_cast<int>(valid.size()));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const juce::String text = pageText(data, size);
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
