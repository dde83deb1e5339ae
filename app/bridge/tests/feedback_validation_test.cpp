/*
 * Checks how feedback from the page is validated, normalised and sent. Most cases call the
 * sendFeedback native with page arguments and let a real Telemetry object post the result to a
 * fake update service. The service logs only a digest of each body, so a test builds the body it
 * expects and compares hashes. Refused input has to be answered without any request reaching the
 * service. The last two tests call the validation and the normalisation directly, without a
 * service.
 */
#include "app/bridge/native_support/feedback_validation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/bridge/natives/service_natives.h"
#include "app/services/transport/body_digest.h"
#include "app/services/telemetry/feedback_body.h"
#include "kova/json/json_format.h"
#include "kova/platform/text/text_normalize.h"
#include "tests/support/fake_update_service.h"
#include "tests/support/fast_service_clock.h"
#include "tests/support/message_queue.h"

namespace {

juce::String repeatedText(const juce::String& unit, int times) {
    juce::String out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

// Takes whole code points, so a character that would be invisible in the source can be given by
// its number.
juce::String codePoints(std::initializer_list<juce::juce_wchar> values) {
    juce::String out;
    for (auto c : values) out += juce::String::charToString(c);
    return out;
}

const juce::String kEmoji = juce::String::charToString(0x1F600);
// An e followed by a combining accent: two characters that normalisation joins into the single one
// below.
const juce::String kDecomposedE = codePoints({'e', 0x0301});
const juce::String kComposedE = juce::String::charToString(0x00E9);

juce::Array<juce::var> feedbackArgs(std::initializer_list<juce::var> values) {
    juce::Array<juce::var> out;
    for (const auto& value : values) out.add(value);
    return out;
}

// The real telemetry side, its feedback sent through the transport to the fake update
// service; the service's log shows what was sent by the SHA-256 of each body.
class FeedbackNative : public kova::test::SimWorldTest {
protected:
    void SetUp() override {
        // Port 0 means the service is not listening, and no test here could then reach it.
        ASSERT_NE(service.port(), 0);
        service.setScenario(R"({"POST /v2/telemetry/feedback":{"status":204}})");
        telemetry.postToMessageThread = messages.poster();
    }
    // The setting is global to the process, so it is cleared to keep it out of later tests.
    void TearDown() override { kova::platform::setNormalizeInsufficientBufferRepeats(0); }

    // The answer given at once, else the one the service posts after the loop's next turn.
    std::string send(const juce::Array<juce::var>& arguments) {
        std::optional<std::string> answer;
        // The callback may run inside this very call, when the input is refused, or later from the
        // message queue. It also reports a second answer to the same call.
        serviceNativeOf("sendFeedback", telemetry)(arguments, [&answer](juce::var v) {
            EXPECT_FALSE(answer.has_value()) << "answered twice";
            answer = kova::json::toString(v).toStdString();
        });
        // Without an immediate answer a submission is waiting, and this call carries it to the
        // service.
        if (!answer) telemetry.serviceFeedback();
        messages.runUntil([&answer] { return answer.has_value(); }, 10000);
        return answer.value_or("no answer");
    }

    std::size_t sentCount() const { return service.requestLines().size(); }
    // Whether the last feedback the service received is this one, with or without versions.
    bool lastSentWas(const juce::String& category, const juce::String& message, bool diagnostics) const {
        // The body is built by the same function the application uses, so the hashes agree only if
        // category, text and versions match byte for byte. Without diagnostics both version texts
        // are empty.
        const juce::String body = makeFeedbackBody(category, message, diagnostics ? "0.1.9" : "",
                                                   diagnostics ? "10.0.22631" : "");
        const auto lines = service.requestLines();
        const juce::String digest = sha256LowerHex(body.toRawUTF8(), body.getNumBytesAsUTF8());
        return !lines.empty() && lines.back().find("\"bodySha256\":\"" + digest.toStdString() + "\"") != std::string::npos;
    }

    kova::test::FakeUpdateService service{world};
    kova::test::FastServiceClock clock;
    kova::test::MessageQueue messages;
    // The clock is handed over by address and is declared earlier, so it outlives the telemetry
    // object that uses it.
    Telemetry telemetry{TelemetrySeams{[] { return juce::String("3f2c1b0a-9d8e-4c7b-a6f5-e4d3c2b1a098"); }, nullptr, &clock}};
};

TEST_F(FeedbackNative, EachRowIsRefusedOrSentAsNormalised) {
    struct Row {
        const char* name;
        juce::Array<juce::var> arguments;
        std::optional<juce::String> sent;  // none: "invalid"
    };
    const juce::String bmp2000 = repeatedText(kComposedE, 2000);
    const juce::String spaced = codePoints({'a', '\t', 'b', '\n', 'c', 0x00A0, 'd'});
    // The limit is 2000 UTF-16 units, counted after normalisation. An emoji takes two, so 1000 of
    // them just fit and 1001 make 2002. The last row has 3000 units on arrival but 1500 once each
    // pair is joined, so it passes. Tab and line feed are allowed while a carriage return is not,
    // and U+202F and U+206A lie just outside the refused direction marks.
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
        const std::size_t before = sentCount();
        const std::string answer = send(row.arguments);
        if (!row.sent) {
            EXPECT_EQ(answer, R"({"ok":false,"error":"invalid"})") << row.name;
            // The error alone would not show that nothing was sent, so the service's count has to
            // stay the same too.
            EXPECT_EQ(sentCount(), before) << row.name;
            continue;
        }
        EXPECT_EQ(answer, R"({"ok":true})") << row.name;
        // Checked before the digest, which looks only at the last request and could otherwise
        // match an older one.
        ASSERT_EQ(sentCount(), before + 1) << row.name;
        // The expected text is the normalised one from the row, not the argument as it was passed
        // in.
        EXPECT_TRUE(lastSentWas(row.arguments[0].toString(), *row.sent, static_cast<bool>(row.arguments[2]))) << row.name;
    }
}

TEST_F(FeedbackNative, ShortBuffersAreRetriedWithTheReportedSizeUpToFourTimes) {
    // The setting makes that many normalising calls in a row report a buffer that is too small.
    // After two or three the text still gets through; after four it is given up and answered as
    // invalid.
    kova::platform::setNormalizeInsufficientBufferRepeats(2);
    EXPECT_EQ(send(feedbackArgs({"bug", kDecomposedE, false})), R"({"ok":true})");
    EXPECT_TRUE(lastSentWas("bug", kComposedE, false));

    kova::platform::setNormalizeInsufficientBufferRepeats(3);
    EXPECT_EQ(send(feedbackArgs({"bug", "three short", false})), R"({"ok":true})");

    kova::platform::setNormalizeInsufficientBufferRepeats(4);
    EXPECT_EQ(send(feedbackArgs({"bug", "always short", false})), R"({"ok":false,"error":"invalid"})");
}

TEST_F(FeedbackNative, TheServiceAnswerReachesThePageUnchangedOrItsRefusalAtOnce) {
    service.setScenario(R"({"POST /v2/telemetry/feedback":{"status":429}})");
    EXPECT_EQ(send(feedbackArgs({"bug", "hi", true})), R"({"ok":false,"error":"rate_limited"})");

    // A submission still waiting: the next is refused at once, with no posted call.
    juce::String waiting;
    // Submitted directly and never serviced, so it stays pending. The empty text in `waiting`
    // means that it was accepted and not refused on the spot.
    telemetry.sendFeedback(waiting, "bug", "first", false, [](juce::var) {});
    ASSERT_EQ(waiting, "");
    // With posting refused and the queue not run again, an answer can only come from inside the
    // call itself.
    messages.refusing = true;
    std::optional<std::string> answer;
    serviceNativeOf("sendFeedback", telemetry)(feedbackArgs({"bug", "hi", true}),
                                              [&answer](juce::var v) { answer = kova::json::toString(v).toStdString(); });
    EXPECT_EQ(answer.value_or("no answer"), R"({"ok":false,"error":"unavailable"})");
}

TEST(FeedbackValidation, TheNormalisedTextIsEmptyWhenRefused) {
    // Starts with old text to show that a refusal clears the output instead of leaving it as it
    // was.
    juce::String out = "left over";
    EXPECT_FALSE(validateFeedback("bug", "a\rb", out));
    EXPECT_TRUE(out.isEmpty());
    // A category that is no text is refused even though the message is fine.
    EXPECT_FALSE(validateFeedback(juce::var(), "fine", out));
    EXPECT_TRUE(validateFeedback("other", kDecomposedE, out));
    EXPECT_TRUE(out == kComposedE);
}

TEST(FeedbackValidation, NormalisationRefusesALoneSurrogate) {
    // Empty text is how the function reports failure: half of a surrogate pair spoils the whole
    // string, including the valid letter before it.
    EXPECT_EQ(normalizeToNfc(u"a\xD800"), u"");
    EXPECT_EQ(normalizeToNfc(u"e\x0301"), u"\x00E9");
}

}  // namespace
