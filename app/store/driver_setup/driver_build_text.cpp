// The texts of the driver status: build numbers, the registry's build values, the release
// file and the kept characters of the setup's words. No registry, no files: fuzzed alone.
#include "app/store/driver_setup/driver_status.h"
#include "common/json/json_door_var.h"

namespace kova::steam {

namespace {

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

std::uint32_t parseDriverBuildNumber(const std::string& text) {
    std::uint64_t parts[4] = {};
    std::size_t count = 0, start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // The count test runs before the store below, so a fifth part never writes past `parts`. A
        // trailing dot leaves an empty part and is refused here too.
        if (count == 4 || part.empty() || part.size() > 4) return 0;
        std::uint64_t value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') return 0;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        parts[count++] = value;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // 4293.99.99.99 gives 4293999999, which fits 32 bits; 4294.99.99.99 would give 4294999999,
    // past 4294967295. Parts after the first stay below 100 so that no two texts with different
    // part values share a number.
    if (count != 4 || parts[0] < 1 || parts[0] > 4293 || parts[1] > 99 || parts[2] > 99 || parts[3] > 99) return 0;
    return static_cast<std::uint32_t>(((parts[0] * 100 + parts[1]) * 100 + parts[2]) * 100 + parts[3]);
}

std::uint32_t parseSteamBuildText(const std::u16string& text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == u' ' || text[at] == u'\t' || text[at] == u'\n' || text[at] == u'\r' ||
                                text[at] == u'\v' || text[at] == u'\f'))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) negative = text[at++] == u'-';
    // Past 2^32 the answer is 0 whatever follows, so the count stops there instead of overflowing.
    std::uint64_t value = 0;
    for (; at < text.size() && isDigit(text[at]); ++at) {
        value = value * 10 + static_cast<std::uint64_t>(text[at] - u'0');
        if (value > 0xFFFFFFFFull) return 0;
    }
    // Zero doubles as "no build", so "0", a negative number and text without digits all end alike,
    // while " +42abc" gives 42.
    if (negative || value == 0) return 0;
    return static_cast<std::uint32_t>(value);
}

std::uint32_t driverBuildOfReleaseText(const juce::String& text) {
    juce::var parsed;
    if (!kova::json::readJsonVarText(text, {}, parsed).accepted()) return 0;
    auto* object = parsed.getDynamicObject();
    if (object == nullptr || parsed.isArray()) return 0;
    const juce::var schema = object->getProperty("schema");
    if (!schema.isString() || schema.toString() != "com.kova.driver.release") return 0;
    auto* inf = object->getProperty("inf").getDynamicObject();
    if (inf == nullptr) return 0;
    // A missing version becomes empty text, which the parser turns into 0.
    return parseDriverBuildNumber(inf->getProperty("version").toString().toStdString());
}

// Other characters are dropped, not replaced or lowered: "Device_Busy" becomes "evice_usy". The
// limit counts kept characters, so a word may be gathered from far into a long text.
std::string keptErrorWord(const std::u16string& text) {
    std::string kept;
    for (const char16_t c : text) {
        if (kept.size() == 64) break;
        if ((c >= u'a' && c <= u'z') || c == u'_') kept += static_cast<char>(c);
    }
    return kept;
}

// Digits on either side of dropped text join up: "1.2-b3" becomes "1.23".
std::string keptEngineVersion(const std::u16string& text) {
    std::string kept;
    for (const char16_t c : text) {
        if (kept.size() == 32) break;
        if (isDigit(c) || c == u'.') kept += static_cast<char>(c);
    }
    return kept;
}

}  // namespace kova::steam
