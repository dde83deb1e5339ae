// Any text as the build reference answer: an accepted one gives two non-zero lower-case
// digests, a refused one leaves both outputs empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/services/telemetry/build_reference.h"
#include "app/services/transport/uuid_text.h"
#include "kova/text/text_from_utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    juce::String text;
    if (size > 1 << 16 || !kova::text::textFromUtf8(reinterpret_cast<const char*>(data), size, text)) return 0;
    juce::String app = "stale";
    juce::String engine = "stale";
    const bool accepted = parseBuildReferenceAnswer(
        text, "5f1d2c8e9a7b6d4c3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d", "stable", "0.1.9", "0.1.9", app, engine);
    if (accepted != (isNonZeroHex64(app) && isNonZeroHex64(engine))) std::abort();
    if (!accepted && (app.isNotEmpty() || engine.isNotEmpty())) std::abort();
    return 0;
}
