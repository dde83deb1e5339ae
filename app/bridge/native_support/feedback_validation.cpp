/*
 * Checks a feedback message in the form in which it will be handed on. The text goes from UTF-8 to
 * UTF-16, is composed to NFC, measured and screened character by character, then turned back into
 * UTF-8. Any step that fails ends with false and an empty output.
 */
#include "app/bridge/native_support/feedback_validation.h"

#include <vector>

#include "kova/platform/text.h"
#include "kova/platform/text/text_normalize.h"

namespace p = kova::platform;

namespace {

constexpr std::size_t kMaxUnits = 2000;
constexpr std::size_t kMaxUtf8Bytes = 8192;
constexpr int kMaxAttempts = 4;

// Refuses the other control characters, carriage return among them, and two gaps: 2028 to 202E
// (line and paragraph separators, bidirectional overrides) and 2066 to 2069 (bidirectional
// isolates).
bool isAllowed(char32_t c) {
    if (c == 0x09 || c == 0x0A) return true;
    if (c >= 0x20 && c <= 0x7E) return true;
    if (c >= 0xA0 && c <= 0x2027) return true;
    if (c >= 0x202F && c <= 0x2065) return true;
    return c >= 0x206A;
}

std::size_t utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

bool messageAllowed(const std::u16string& text) {
    if (text.empty() || text.size() > kMaxUnits) return false;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 10000 + F400 + 200 = 1F600 in hex. The index
            // then skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form.
            return false;
        }
        if (!isAllowed(c)) return false;
        bytes += utf8Length(c);
    }
    return bytes <= kMaxUtf8Bytes;
}

}  // namespace

std::u16string normalizeToNfc(const std::u16string& text) {
    if (text.empty()) return {};
    const int sourceLength = static_cast<int>(text.size());
    // Without a buffer the call returns only an estimate of the size, hence the retries below.
    int size = p::NormalizeString(p::NormalizationC, text.c_str(), sourceLength, nullptr, 0);
    if (size <= 0) return {};
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        std::vector<char16_t> buffer(static_cast<std::size_t>(size));
        const int written = p::NormalizeString(p::NormalizationC, text.c_str(), sourceLength, buffer.data(), size);
        if (written > 0) return std::u16string(buffer.data(), static_cast<std::size_t>(written));
        if (p::GetLastError() != p::ERROR_INSUFFICIENT_BUFFER || written == 0) return {};
        // On a short buffer the result is the negated size to try next: -120 asks for 120 units.
        size = -written;
    }
    return {};
}

bool validateFeedback(const juce::var& category, const juce::var& message, juce::String& normalised) {
    // Cleared first, so every early return leaves it empty.
    normalised = {};
    if (!category.isString() || !message.isString()) return false;
    const juce::String word = category.toString();
    if (word != "bug" && word != "feature" && word != "other") return false;
    std::u16string text;
    if (!p::utf8ToUtf16(message.toString().toStdString(), text)) return false;
    const std::u16string composed = normalizeToNfc(text);
    // An empty text is refused here, which also covers a failed normalisation.
    if (!messageAllowed(composed)) return false;
    std::string utf8;
    if (!p::utf16ToUtf8(composed, utf8)) return false;
    normalised = juce::String::fromUTF8(utf8.data(), static_cast<int>(utf8.size()));
    return true;
}
