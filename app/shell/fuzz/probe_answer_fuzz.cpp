// The page's probe answers of any bytes (a JSON array of arguments) against an outstanding
// probe: the state stays within its bounds and only the probe's own identifier (read as a
// whole number) clears it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/shell/web_view/liveness_probe.h"
#include "platform/web_view/common/utf8_form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The page's answers reach the shell as text decoded from UTF-8; JUCE reads past the end
    // of a string built from bytes that are not.
    if (!kova::web::isWellFormedUtf8(std::string_view(reinterpret_cast<const char*>(data), size)))
        return 0;
    juce::var arguments;
    if (juce::JSON::parse(juce::String::fromUTF8(reinterpret_cast<const char*>(data), static_cast<int>(size)), arguments)
            .failed())
        return 0;
    kova::shell::StarvationProbeBox box;
    box.slowCount = 1;
    box.starved = true;
    if (!kova::shell::probeStep(box, 5000, true))
        std::abort();
    kova::shell::handleUiPong(&box, arguments, 9000);
    if (!box.awaitingPong) {
        const auto* args = arguments.getArray();
        if (args == nullptr || args->size() < 2 || static_cast<std::int64_t>(static_cast<double>(args->getReference(0))) != 5000)
            std::abort();
    }
    if (box.slowCount < 0 || box.slowCount > 2 || box.logLinesUsed < 0 || box.logLinesUsed > 10)
        std::abort();
    return 0;
}
