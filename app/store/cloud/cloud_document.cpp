// The document rules over bytes and texts alone, apart from the bridge (what the fuzzer runs).
#include "app/store/cloud/cloud_settings.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "common/json/json_door_var.h"

namespace kova::steam {

namespace {

std::atomic<int> gParses{0};

}  // namespace

bool isValidSettingsDocument(const juce::String& text) {
    const std::size_t bytes = text.getNumBytesAsUTF8();
    if (bytes < 2 || bytes > kSettingsDocumentMaxBytes) return false;
    ++gParses;
    // The read's byte rule for every text: what the page hands over (a lone surrogate of a cut
    // emoji, say) is refused here rather than uploaded as bytes that no read accepts.
    const std::string_view utf8(text.toRawUTF8(), bytes);
    if (!isCloudUtf8(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size())) return false;
    // The door reads the grammar as the page's JSON.parse does, the last of repeated members
    // kept.
    kova::json::Strictness rules;
    rules.top = kova::json::TopLevel::Object;
    juce::var parsed;
    if (!kova::json::readJsonVar(utf8, rules, parsed).accepted()) return false;
    // "version" as written: only the token 2 is an int 2 (not true, "2", 2.0 or 2e0).
    const juce::var version = parsed.getProperty("version", {});
    if (!version.isInt() || static_cast<int>(version) != 2) return false;
    const juce::var schema = parsed.getProperty("schema", {});
    return schema.isString() && schema.toString() == "com.kova.settings";
}

int settingsDocumentParseCount() { return gParses.load(); }

bool isCloudUtf8(const std::uint8_t* bytes, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t lead = bytes[i];
        if (lead == 0) return true;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead < 0xC0 || lead > 0xF4) return false;
        const std::size_t followers = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        if (size - i - 1 < followers) return false;
        std::uint32_t value = lead;
        for (std::size_t k = 1; k <= followers; ++k) {
            const std::uint8_t next = bytes[i + k];
            // The ranges below alone would let C3 41 through: every follower must continue.
            if (next < 0x80 || next > 0xBF) return false;
            value = (value << 8) | next;
        }
        const bool inRange = (value >= 0xC280 && value <= 0xDFBF) || (value >= 0xE0A080 && value <= 0xEDA07F) ||
                             (value >= 0xEDBFC0 && value <= 0xEFBFBF) || (value >= 0xF0908080u && value <= 0xF48FBFBFu);
        if (!inRange) return false;
        i += followers + 1;
    }
    return true;
}

std::uint64_t parseSteamAccountId(const juce::String& text) {
    const int length = text.length();
    if (length < 1 || length > 20) return 0;
    std::uint64_t value = 0;
    for (int i = 0; i < length; ++i) {
        const juce::juce_wchar c = text[i];
        if (c < '0' || c > '9') return 0;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

CloudReadResult cloudDocumentOfBytes(const std::uint8_t* bytes, std::size_t size, juce::String& text) {
    text.clear();
    if (size < 2 || size > kSettingsDocumentMaxBytes) return cloud_read_invalid;
    if (!isCloudUtf8(bytes, size)) return cloud_read_invalid;
    const void* nul = std::memchr(bytes, 0, size);
    const std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes) : size;
    juce::String document = juce::String::fromUTF8(reinterpret_cast<const char*>(bytes), static_cast<int>(length));
    if (!isValidSettingsDocument(document)) return cloud_read_invalid;
    text = std::move(document);
    return cloud_read_ok;
}

}  // namespace kova::steam
