// The document rules over bytes and texts alone, apart from the bridge (what the fuzzer runs).
#include "app/store/cloud/cloud_settings.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "common/json/json_door.h"

namespace kova::steam {

namespace {

std::atomic<int> gParses{0};

// The document's two rules read as the door reads the text, nothing else kept: the last
// top-level "version" must be the number written 2 (not true, "2", 2.0 or 2e0, which JUCE or
// the page would take for it), the last top-level "schema" the string "com.kova.settings".
class SettingsRules final : public kova::json::JsonEvents {
public:
    bool versionIsTwo = false;
    bool schemaMatches = false;

    void beginObject() override { open(); }
    void beginArray() override { open(); }
    void endObject() override { --depth_; }
    void endArray() override { --depth_; }
    void key(std::string_view text) override {
        if (depth_ == 1) member_ = text == "version" ? Member::version : text == "schema" ? Member::schema : Member::other;
    }
    void string(std::string_view text) override { value(false, text == "com.kova.settings"); }
    void number(std::string_view token) override { value(token == "2", false); }
    void boolean(bool) override { value(false, false); }
    void null() override { value(false, false); }

private:
    enum class Member { none, version, schema, other };
    void open() {
        if (depth_ == 1) value(false, false);
        ++depth_;
    }
    void value(bool two, bool settings) {
        if (depth_ != 1) return;
        if (member_ == Member::version) versionIsTwo = two;
        if (member_ == Member::schema) schemaMatches = settings;
        member_ = Member::none;
    }
    int depth_ = 0;
    Member member_ = Member::none;
};

// One pass of the door over the document's UTF-8: the grammar, the read's byte rule (a page's
// lone surrogate of a cut emoji is refused here rather than uploaded as bytes no read accepts),
// the nesting bound, nothing after the object, then the two rules.
bool isSettingsDocumentUtf8(std::string_view utf8) {
    if (utf8.size() < 2 || utf8.size() > kSettingsDocumentMaxBytes) return false;
    ++gParses;
    kova::json::Strictness rules;
    rules.top = kova::json::TopLevel::Object;
    // The page reads the document with JavaScript's reader, which takes no byte-order mark.
    rules.refuseByteOrderMark = true;
    SettingsRules settings;
    return kova::json::readJson(utf8, rules, &settings).accepted() && settings.versionIsTwo && settings.schemaMatches;
}

}  // namespace

bool isValidSettingsDocument(const juce::String& text) {
    return isSettingsDocumentUtf8(std::string_view(text.toRawUTF8(), text.getNumBytesAsUTF8()));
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
    // The text ends at a NUL byte; the door's pass is the UTF-8 check of what comes before it.
    const void* nul = std::memchr(bytes, 0, size);
    const std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes) : size;
    if (!isSettingsDocumentUtf8(std::string_view(reinterpret_cast<const char*>(bytes), length))) return cloud_read_invalid;
    text = juce::String::fromUTF8(reinterpret_cast<const char*>(bytes), static_cast<int>(length));
    return cloud_read_ok;
}

}  // namespace kova::steam
