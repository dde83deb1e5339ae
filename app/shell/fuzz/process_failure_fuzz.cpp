// Failure report text of any bytes through the classification: always one of the five
// classes, and a helper or renderer class only for a text with the report's prefix.
#include <cstdint>
#include <cstdlib>

#include "app/shell/web_view_recovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const juce::String text = juce::String::fromUTF8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const ProcessFailureClass kind = classifyProcessFailure(text);
    const int value = static_cast<int>(kind);
    if (value < 0 || value > 4)
        std::abort();
    if (kind != ProcessFailureClass::notProcessFailure && !text.startsWith("ProcessFailed kind="))
        std::abort();
    return 0;
}
