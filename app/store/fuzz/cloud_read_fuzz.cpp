// Arbitrary bytes as a cloud file's content and as an account id text: the UTF-8 check, the
// document rule (its JSON grammar is the door's, fuzzed on its own) and the account id parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/store/cloud/cloud_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    juce::String text;
    const kova::steam::CloudReadResult result = kova::steam::cloudDocumentOfBytes(data, size, text);
    if (result == kova::steam::cloud_read_ok && !kova::steam::isValidSettingsDocument(text)) __builtin_trap();
    if (result != kova::steam::cloud_read_ok && text.isNotEmpty()) __builtin_trap();

    if (kova::steam::isCloudUtf8(data, size)) {
        const juce::String id = juce::String::fromUTF8(reinterpret_cast<const char*>(data), static_cast<int>(size < 64 ? size : 64));
        const std::uint64_t value = kova::steam::parseSteamAccountId(id);
        if (value != 0 && juce::String(static_cast<juce::uint64>(value)).length() > id.length()) __builtin_trap();
    }
    return 0;
}
