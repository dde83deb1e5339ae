// Failure report text of any bytes through the classification: always one of the five
// classes, and a helper or renderer class only for a text with the report's prefix.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell/web_view/web_view_recovery.h"
#include "platform/web_view/common/utf8_form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Texts reach this code as valid UTF-8 (the web view host and the pipe drop the rest).
    const auto* bytes = reinterpret_cast<const char*>(data);
    if (!kova::web::isWellFormedUtf8(std::string_view(bytes, size)))
        return 0;
    const juce::String text = juce::String::fromUTF8(bytes, static_cast<int>(size));
    const ProcessFailureClass kind = classifyProcessFailure(text);
    const int value = static_cast<int>(kind);
    if (value < 0 || value > 4)
        std::abort();
    if (kind != ProcessFailureClass::notProcessFailure && !text.startsWith("ProcessFailed kind="))
        std::abort();
    return 0;
}
