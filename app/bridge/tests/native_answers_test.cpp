/*
 * Checks the JSON answers that natives hand back to the page: engine replies passed on, successes
 * and errors. Each case gives a fresh recorder's completion to the function under test and
 * compares the recorded text exactly, so key order counts as well. The completions here are called
 * before the function returns, as the tests read the answers at once without running a queue.
 */
#include "app/bridge/natives/native_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/json/json_format.h"

namespace {

// Every answer as its JSON text; how many answers came.
struct Answers {
    // The callback holds a pointer to this object, which must outlive it. Answers are appended, so
    // a second one shows up as a size of two instead of replacing the first.
    NativeCompletion completion() {
        return [this](juce::var v) { texts.push_back(kova::json::toString(v).toStdString()); };
    }
    std::vector<std::string> texts;
};

constexpr const char* kUncertain =
    R"({"ok":false,"error":"engine outcome uncertain; reconciliation required","reconcileRequired":true,"reconcileToken":"7","reconcileCommand":"resetLoudness","reconcileCable":-1,"reconcileHeavy":false})";

TEST(ForwardEngineReply, Table) {
    struct Row {
        bool answered;
        std::string text;
        std::string expected;
    };
    // An answered text passes through when it is a proper reply, including its extra keys;
    // otherwise it becomes "invalid engine reply". An unanswered text passes only if
    // reconcileRequired is the boolean true. The string "true", false, or a plain {"ok":true} all
    // become "engine unavailable", so a success is never reported without an answer.
    const Row rows[] = {
        {true, R"({"ok":false,"error":"unknown command"})", R"({"ok":false,"error":"unknown command"})"},
        {true, R"({"ok":true,"data":{"b":1,"a":[true,null,"é"]}})", R"({"ok":true,"data":{"b":1,"a":[true,null,"é"]}})"},
        {true, R"({"ok":false,"error":"busy","reconcileRequired":true,"mutationOutcome":"unknown","reconcileToken":"3"})",
         R"({"ok":false,"error":"busy","reconcileRequired":true,"mutationOutcome":"unknown","reconcileToken":"3"})"},
        {true, "not json", R"({"ok":false,"error":"invalid engine reply"})"},
        {true, "", R"({"ok":false,"error":"invalid engine reply"})"},
        {false, kUncertain, kUncertain},
        {false, "", R"({"ok":false,"error":"engine unavailable"})"},
        {false, "{}", R"({"ok":false,"error":"engine unavailable"})"},
        {false, R"({"ok":true})", R"({"ok":false,"error":"engine unavailable"})"},
        {false, R"({"reconcileRequired":"true"})", R"({"ok":false,"error":"engine unavailable"})"},
        {false, R"({"reconcileRequired":false})", R"({"ok":false,"error":"engine unavailable"})"},
        {false, "garbage", R"({"ok":false,"error":"engine unavailable"})"},
    };
    for (const auto& row : rows) {
        Answers answers;
        forwardEngineReply(answers.completion(), row.answered, juce::String::fromUTF8(row.text.c_str()));
        // Must stop the test on failure, because the next line reads the first element.
        ASSERT_EQ(answers.texts.size(), 1u) << row.text;
        EXPECT_EQ(answers.texts[0], row.expected) << row.answered << " " << row.text;
    }
}

TEST(CompleteOk, DataIsLeftOutOnlyForVoid) {
    struct Row {
        juce::var result;
        const char* expected;
    };
    // Only a void var drops the data key. Values that merely look empty, such as false, "", 0 and
    // [], are results and must reach the page.
    const Row rows[] = {
        {juce::var(), R"({"ok":true})"},
        {juce::var(false), R"({"ok":true,"data":false})"},
        {juce::var(""), R"({"ok":true,"data":""})"},
        {juce::var(0), R"({"ok":true,"data":0})"},
        {juce::var(juce::Array<juce::var>()), R"({"ok":true,"data":[]})"},
    };
    for (const auto& row : rows) {
        Answers answers;
        completeOk(answers.completion(), row.result);
        ASSERT_EQ(answers.texts.size(), 1u);
        EXPECT_EQ(answers.texts[0], row.expected);
    }
    Answers answers;
    completeOk(answers.completion());
    EXPECT_EQ(answers.texts, std::vector<std::string>{R"({"ok":true})"});
}

TEST(CompleteError, OkFirstThenTheMessage) {
    Answers answers;
    completeError(answers.completion(), "need (cable)");
    // The delimiter j is needed because the text contains )" after "cable", which would end a
    // plain raw string early.
    EXPECT_EQ(answers.texts, std::vector<std::string>{R"j({"ok":false,"error":"need (cable)"})j"});
}

}  // namespace
