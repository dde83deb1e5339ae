// Arbitrary bytes as a cloud file's content and as an account id text: the UTF-8 check, the
// document rule, the outline of the JSON grammar (against nlohmann's reader where both apply)
// and the account id parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/store/cloud/cloud_settings.h"
#include "app/store/cloud/json_outline.h"
#include "kova/json/json_nesting.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    juce::String text;
    const kova::steam::CloudReadResult result = kova::steam::cloudDocumentOfBytes(data, size, text);
    if (result == kova::steam::cloud_read_ok && !kova::steam::isValidSettingsDocument(text)) __builtin_trap();
    if (result != kova::steam::cloud_read_ok && text.isNotEmpty()) __builtin_trap();

    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const kova::steam::JsonOutline outline = kova::steam::outlineJson(bytes, "version");
    if (outline.member && (!outline.wellFormed || !outline.isObject)) __builtin_trap();
    // nlohmann refuses escaped lone surrogates and numbers past a double's range, and skips a
    // leading byte-order mark, which the page's JSON.parse does not; elsewhere in well-formed
    // UTF-8 both read the grammar alike.
    if (kova::steam::isCloudUtf8(data, size) && bytes.find('\0') == std::string_view::npos &&
        bytes.find("\\u") == std::string_view::npos && !bytes.starts_with("\xEF\xBB\xBF") && kova::json::nestingWithin(bytes)) {
        bool accepted = false;
        bool comparable = true;
        try {
            (void)nlohmann::json::parse(bytes);
            accepted = true;
        } catch (const nlohmann::json::parse_error&) {
        } catch (const nlohmann::json::out_of_range&) {
            comparable = false;
        }
        if (comparable && outline.wellFormed != accepted) __builtin_trap();
    }

    if (kova::steam::isCloudUtf8(data, size)) {
        const juce::String id = juce::String::fromUTF8(reinterpret_cast<const char*>(data), static_cast<int>(size < 64 ? size : 64));
        const std::uint64_t value = kova::steam::parseSteamAccountId(id);
        if (value != 0 && juce::String(static_cast<juce::uint64>(value)).length() > id.length()) __builtin_trap();
    }
    return 0;
}
