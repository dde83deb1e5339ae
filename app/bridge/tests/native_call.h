// Calling the page's natives in tests: arguments written as a JSON array, the answer as its
// JSON text once the message queue has delivered it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "kova/json/json_format.h"
#include "kova/web/web_browser_options.h"
#include "tests/support/message_queue.h"

namespace kova::test {

inline juce::Array<juce::var> argumentsOf(const std::string& jsonArray) {
    const juce::var parsed = juce::JSON::parse(juce::String::fromUTF8(jsonArray.c_str()));
    EXPECT_TRUE(parsed.isArray()) << jsonArray;
    return parsed.isArray() ? *parsed.getArray() : juce::Array<juce::var>();
}

inline std::string callNative(const kova::ui::BrowserOptions& options, MessageQueue& messages, const std::string& name,
                              const juce::Array<juce::var>& args, int timeoutMs = 20000) {
    auto answer = std::make_shared<std::optional<std::string>>();
    EXPECT_TRUE(options.invoke(juce::String(name), args, [answer](juce::var v) {
        EXPECT_FALSE(answer->has_value()) << "answered twice";
        answer->emplace(kova::json::toString(v).toStdString());
    })) << name;
    EXPECT_TRUE(messages.runUntil([&] { return answer->has_value(); }, timeoutMs)) << name;
    return answer->value_or("no answer");
}

}  // namespace kova::test
