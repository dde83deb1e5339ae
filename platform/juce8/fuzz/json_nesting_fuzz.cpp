// The nesting bound against the readers it guards for. Any text within the bound that JUCE
// reads gives a value no deeper than the scanner counted (so JUCE's recursion stays within
// the bound); any object the engine's reader accepts is within it, and wrapped in objects up
// to the limit the two still agree at the limit and one level past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <juce_core/juce_core.h>

#include "common/json/compact_json.h"
#include "kova/json/json_nesting.h"
#include "kova/json/json_within_nesting.h"
#include "platform/web_view/common/utf8_form.h"

namespace {

constexpr int kCountAll = 1 << 30;

int depthOf(const juce::var& value) {
    int deepest = 0;
    if (const juce::Array<juce::var>* items = value.getArray()) {
        for (const juce::var& item : *items) deepest = std::max(deepest, depthOf(item));
        return deepest + 1;
    }
    if (juce::DynamicObject* object = value.getDynamicObject()) {
        for (const auto& property : object->getProperties()) deepest = std::max(deepest, depthOf(property.value));
        return deepest + 1;
    }
    return 0;
}

std::string wrapped(std::string_view text, int levels) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += "{\"k\":";
    out += text;
    out.append(static_cast<std::size_t>(levels), '}');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const int counted = kova::json::nestingDepth(text, kCountAll);
    if (kova::json::nestingWithin(text) != (counted <= kova::json::kMaxNesting)) std::abort();
    // nlohmann behind the bound: nothing deeper is ever built, and within it the bound
    // changes nothing.
    const nlohmann::json bounded = kova::json::parseWithinNesting(text);
    if (counted > kova::json::kMaxNesting ? !bounded.is_discarded()
                                          : bounded.is_discarded() != nlohmann::json::parse(text, nullptr, false).is_discarded())
        std::abort();

    if (counted <= kova::json::kMaxNesting && kova::web::isWellFormedUtf8(text)) {
        juce::var parsed;
        if (juce::JSON::parse(juce::String::fromUTF8(text.data(), static_cast<int>(size)), parsed).wasOk() &&
            depthOf(parsed) > counted)
            std::abort();
    }

    if (kova::parseJsonObjectMembers(text, nullptr)) {
        if (counted < 1 || counted > kova::json::kMaxNesting) std::abort();
        const int room = kova::json::kMaxNesting - counted;
        const std::string full = wrapped(text, room);
        if (!kova::parseJsonObjectMembers(full, nullptr) || kova::json::nestingDepth(full, kCountAll) != kova::json::kMaxNesting)
            std::abort();
        const std::string over = wrapped(text, room + 1);
        if (kova::parseJsonObjectMembers(over, nullptr) || kova::json::nestingWithin(over)) std::abort();
    }
    return 0;
}
