#include "app/bridge/feedback_validation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/bridge/service_natives.h"
#include "kova/json/json_format.h"
#include "kova/platform/text_normalize.h"
#include "tests/support/message_queue.h"

namespace {

juce::String repeatedText(const juce::String& unit, int times) {
    juce::String out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

juce::String codePoints(std::initializer_list<juce::juce_wchar> values) {
    juce::String out;
    for (auto c : values) out += juce::String::charToString(c);
    return out;
}

const juce::String kEmoji = juce::String::charToString(0x1F600);
const juce::String kDecomposedE = codePoints({'e', 0x0301});
const juce::String kComposedE = juce::String::charToString(0x00E9);

juce::Array<juce::var> feedbackArgs(std::initializer_list<juce::var> values) {
    juce::Array<juce::var> out;
    for (const auto& value : values) out.add(value);
    return out;
}

class FeedbackNative : public ::testing::Test {
protected:
    void SetUp() override {
        Telemetry::Script script;
        script.feedbackError = "";
        script.feedbackResult = juce::JSON::parse(R"({"ok":true})");
        telemetry.setScriptForTests(script);
        telemetry.postToMessageThread = messages.poster();
    }
    void TearDown() override { kova::platform::setNormalizeInsufficientBufferRepeats(0); }

    // The answer given at once, else the one the service posts later.
    std::string send(const juce::Array<juce::var>& arguments) {
        std::optional<std::string> answer;
        serviceNativeOf("sendFeedback", telemetry)(arguments, [&answer](juce::var v) {
            EXPECT_FALSE(answer.has_value()) << "answered twice";
            answer = kova::json::toString(v).toStdString();
        });
        messages.runUntil([&answer] { return answer.has_value(); }, 10000);
        return answer.value_or("no answer");
    }

    kova::test::MessageQueue messages;
    Telemetry telemetry;
};

TEST_F(FeedbackNative, EachRowIsRefusedOrSentAsNormalised) {
    struct Row {
        const char* name;
        juce::Array<juce::var> arguments;
        std::optional<juce::String> sent;  // none: "invalid"
    };
    const juce::String bmp2000 = repeatedText(kComposedE, 2000);
    const juce::String spaced = codePoints({'a', '\t', 'b', '\n', 'c', 0x00A0, 'd'});
    const Row rows[] = {
        {"category in capitals", feedbackArgs({"BUG", "hello", false}), std::nullopt},
        {"text third argument", feedbackArgs({"bug", "hello", "false"}), std::nullopt},
        {"fourth argument", feedbackArgs({"bug", "hello", false, 1}), std::nullopt},
        {"two arguments", feedbackArgs({"bug", "hello"}), std::nullopt},
        {"number message", feedbackArgs({"bug", 5, false}), std::nullopt},
        {"2000 BMP characters", feedbackArgs({"feature", bmp2000, true}), bmp2000},
        {"2001 BMP characters", feedbackArgs({"feature", repeatedText("x", 2001), true}), std::nullopt},
        {"1000 emoji", feedbackArgs({"other", repeatedText(kEmoji, 1000), false}), repeatedText(kEmoji, 1000)},
        {"1001 emoji", feedbackArgs({"other", repeatedText(kEmoji, 1001), false}), std::nullopt},
        {"carriage return", feedbackArgs({"bug", "a\r\nb", false}), std::nullopt},
        {"U+202E", feedbackArgs({"bug", codePoints({'a', 0x202E}), false}), std::nullopt},
        {"U+2066", feedbackArgs({"bug", codePoints({'a', 0x2066}), false}), std::nullopt},
        {"U+2028", feedbackArgs({"bug", codePoints({'a', 0x2028}), false}), std::nullopt},
        {"U+007F", feedbackArgs({"bug", codePoints({'a', 0x7F}), false}), std::nullopt},
        {"U+0085", feedbackArgs({"bug", codePoints({'a', 0x85}), false}), std::nullopt},
        {"empty", feedbackArgs({"bug", "", false}), std::nullopt},
        {"tabs, line feeds, U+00A0", feedbackArgs({"bug", spaced, false}), spaced},
        {"U+202F and U+206A", feedbackArgs({"bug", codePoints({0x202F, 0x206A}), false}), codePoints({0x202F, 0x206A})},
        {"decomposed, 3000 units before NFC", feedbackArgs({"bug", repeatedText(kDecomposedE, 1500), false}),
         repeatedText(kComposedE, 1500)},
    };
    for (const auto& row : rows) {
        const int before = telemetry.sentFeedbackForTests().count;
        const std::string answer = send(row.arguments);
        if (!row.sent) {
            EXPECT_EQ(answer, R"({"ok":false,"error":"invalid"})") << row.name;
            EXPECT_EQ(telemetry.sentFeedbackForTests().count, before) << row.name;
            continue;
        }
        EXPECT_EQ(answer, R"({"ok":true})") << row.name;
        ASSERT_EQ(telemetry.sentFeedbackForTests().count, before + 1) << row.name;
        EXPECT_TRUE(telemetry.sentFeedbackForTests().message == *row.sent) << row.name;
        EXPECT_EQ(telemetry.sentFeedbackForTests().category, row.arguments[0].toString()) << row.name;
        EXPECT_EQ(telemetry.sentFeedbackForTests().includeOsBuild, static_cast<bool>(row.arguments[2])) << row.name;
    }
}

TEST_F(FeedbackNative, ShortBuffersAreRetriedWithTheReportedSizeUpToFourTimes) {
    kova::platform::setNormalizeInsufficientBufferRepeats(2);
    EXPECT_EQ(send(feedbackArgs({"bug", kDecomposedE, false})), R"({"ok":true})");
    EXPECT_TRUE(telemetry.sentFeedbackForTests().message == kComposedE);

    kova::platform::setNormalizeInsufficientBufferRepeats(3);
    EXPECT_EQ(send(feedbackArgs({"bug", "three short", false})), R"({"ok":true})");

    kova::platform::setNormalizeInsufficientBufferRepeats(4);
    EXPECT_EQ(send(feedbackArgs({"bug", "always short", false})), R"({"ok":false,"error":"invalid"})");
}

TEST_F(FeedbackNative, TheServiceAnswerReachesThePageUnchangedOrItsRefusalAtOnce) {
    Telemetry::Script script;
    script.feedbackError = "";
    script.feedbackResult = juce::JSON::parse(R"({"ok":false,"error":"rate_limited"})");
    telemetry.setScriptForTests(script);
    EXPECT_EQ(send(feedbackArgs({"bug", "hi", true})), R"({"ok":false,"error":"rate_limited"})");

    script.feedbackError = "unavailable";
    telemetry.setScriptForTests(script);
    messages.refusing = true;  // an answer at once needs no posted call
    EXPECT_EQ(send(feedbackArgs({"bug", "hi", true})), R"({"ok":false,"error":"unavailable"})");
}

TEST(FeedbackValidation, TheNormalisedTextIsEmptyWhenRefused) {
    juce::String out = "left over";
    EXPECT_FALSE(validateFeedback("bug", "a\rb", out));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_FALSE(validateFeedback(juce::var(), "fine", out));
    EXPECT_TRUE(validateFeedback("other", kDecomposedE, out));
    EXPECT_TRUE(out == kComposedE);
}

TEST(FeedbackValidation, NormalisationRefusesALoneSurrogate) {
    EXPECT_EQ(normalizeToNfc(u"a\xD800"), u"");
    EXPECT_EQ(normalizeToNfc(u"e\x0301"), u"\x00E9");
}

}  // namespace
