// Any text as extra header lines: one that passes the check is made of CR LF ended lines
// with a 1..64 character token name and printable ASCII, so it cannot add a request line,
// end the header block or carry a control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/services/transport/service_header_lines.h"
#include "kova/text/text_from_utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const char*>(data);
    juce::String text;
    if (size > 16384 || !kova::text::textFromUtf8(bytes, size, text)) return 0;
    if (!areValidExtraHeaderLines(text) || text.isEmpty()) return 0;
    if (text.length() > 8192 || !text.endsWith("\r\n") || text.contains("\r\n\r\n") || text.startsWith("\r\n")) std::abort();
    juce::StringArray lines;
    lines.addTokens(text.dropLastCharacters(2), "\n", "");
    for (const juce::String& withCr : lines) {
        if (!withCr.endsWith("\r") && &withCr != &lines.getReference(lines.size() - 1)) std::abort();
        const juce::String line = withCr.trimCharactersAtEnd("\r");
        const int colon = line.indexOfChar(':');
        if (colon < 1 || colon > 64) std::abort();
        for (int i = 0; i < line.length(); ++i) {
            if (line[i] < 32 || line[i] > 126) std::abort();
        }
        if (line.substring(0, colon).containsAnyOf(" \t_:")) std::abort();
    }
    return 0;
}
