/*
 * Locates the link document and extracts its token from text the caller has read. The parsed
 * object must hold the four expected properties and nothing else, and only then are the token's
 * characters examined.
 */
#include "app/bridge/native_support/streamdeck_link.h"

#include "common/json/json_door_var.h"
#include "kova/platform/com.h"
#include "kova/platform/shell/shell.h"
#include "kova/platform/text.h"

namespace p = kova::platform;

namespace {

constexpr int kTokenLength = 43;

bool isUrlSafeBase64(juce::juce_wchar c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

juce::int64 integerOf(const juce::var& value) {
    if (value.isDouble()) {
        const double number = value;
        // Casting a double outside the integer range is undefined. The negated test also catches
        // NaN, and the resulting 0 fails the version, port and pid checks alike.
        if (!(number > -9.0e18 && number < 9.0e18)) return 0;  // NaN and what no integer holds
    }
    return static_cast<juce::int64>(value);
}

}  // namespace

std::u16string streamDeckLinkFile() {
    p::LPWSTR roaming = nullptr;
    if (p::SHGetKnownFolderPath(p::FOLDERID_RoamingAppData, 0, nullptr, &roaming) != p::S_OK || !roaming) return {};
    std::u16string path = std::u16string(roaming) + u"\\KOVA\\streamdeck-link-token.json";
    // The shell allocates this string, so it is copied into `path` first and then released with
    // the COM allocator.
    p::CoTaskMemFree(roaming);
    return path;
}

std::optional<juce::String> streamDeckTokenOf(const std::string& documentText) {
    // The door builds the value: an integer past 64 bits is a double, which `integerOf` refuses.
    juce::var document;
    if (!kova::json::readJsonVar(documentText, {}, document).accepted()) return std::nullopt;
    auto* object = document.getDynamicObject();
    if (!document.isObject() || object == nullptr) return std::nullopt;
    const juce::String token = object->getProperty("token").toString();
    const juce::int64 port = integerOf(object->getProperty("port"));
    const juce::int64 version = integerOf(object->getProperty("version"));
    const juce::int64 pid = integerOf(object->getProperty("pid"));
    // A missing property reads as 0 or as empty text and fails its own check, so a count of four
    // leaves no room for an unknown one.
    if (object->getProperties().size() != 4 || version != 2 || pid < 1 || port != kStreamDeckLinkPort) return std::nullopt;
    if (token.length() != kTokenLength) return std::nullopt;
    for (auto c = token.getCharPointer(); !c.isEmpty(); ++c) {
        if (!isUrlSafeBase64(*c)) return std::nullopt;
    }
    return token;
}
