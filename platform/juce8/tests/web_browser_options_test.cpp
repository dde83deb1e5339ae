/*
 * Checks the native functions that WebBrowserOptions holds: how they are registered, found by
 * name, run and answered. The tests chain withNativeFunction on a temporary to build their
 * options, and where a function is run, invoke gets a completion that writes into a local of the
 * test. A function may answer before invoke returns or later through a completion it kept, and
 * both cases are covered.
 */
#include "kova/web/web_browser_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kova::web::WebBrowserOptions;

// Collects what JUCE's logger is given while it is installed.
class LogCapture : public juce::Logger {
public:
    // JUCE's logger setter stores only the pointer, so the capture has to stay alive for as long
    // as it is installed.
    LogCapture() { juce::Logger::setCurrentLogger(this); }
    // Leaves no logger installed instead of putting an earlier one back, so captures must not be
    // nested.
    ~LogCapture() override { juce::Logger::setCurrentLogger(nullptr); }
    void logMessage(const juce::String& message) override { lines.add(message); }
    juce::StringArray lines;
};

// The value is captured by copy, so the function can run after this helper has returned; it
// answers before invoke returns.
WebBrowserOptions::NativeFunction answering(juce::var value) {
    return [value](const juce::Array<juce::var>&, WebBrowserOptions::NativeFunctionCompletion done) { done(value); };
}

TEST(WebBrowserOptions, InvokeRunsTheNamedFunctionWithTheArguments) {
    juce::Array<juce::var> seen;
    const auto options = WebBrowserOptions{}.withNativeFunction(
        "echo", [&seen](const juce::Array<juce::var>& args, WebBrowserOptions::NativeFunctionCompletion done) {
            seen = args;
            // The answer is the argument count, here 2 for 1 and "two", which shows that the
            // function's own result reaches the caller.
            done(args.size());
        });
    juce::Array<juce::var> args;
    args.add(1);
    args.add("two");
    juce::var answer;
    EXPECT_TRUE(options.invoke("echo", args, [&answer](juce::var v) { answer = v; }));
    EXPECT_EQ(seen, args);
    EXPECT_EQ(static_cast<int>(answer), 2);
}

TEST(WebBrowserOptions, AnUnknownNameIsNotRun) {
    const auto options = WebBrowserOptions{}.withNativeFunction("known", answering(1));
    bool answered = false;
    EXPECT_FALSE(options.invoke("unknown", {}, [&answered](juce::var) { answered = true; }));
    EXPECT_FALSE(answered);
    EXPECT_FALSE(options.hasNativeFunction("unknown"));
}

TEST(WebBrowserOptions, ARegisteredNameIsReplacedAndKeepsItsPlace) {
    const auto options = WebBrowserOptions{}
                             .withNativeFunction("first", answering("old"))
                             .withNativeFunction("second", answering(2))
                             .withNativeFunction("first", answering("new"));
    // Three registrations under two names leave two entries: the second "first" takes over slot 0
    // and does not move behind "second".
    ASSERT_EQ(options.getNativeFunctionNames().size(), 2u);
    EXPECT_EQ(options.getNativeFunctionNames()[0].toString(), "first");
    EXPECT_EQ(options.getNativeFunctionNames()[1].toString(), "second");
    EXPECT_EQ(options.getNativeFunctions().size(), 2u);
    juce::var answer;
    options.invoke("first", {}, [&answer](juce::var v) { answer = v; });
    EXPECT_EQ(answer.toString(), "new");
}

TEST(WebBrowserOptions, AddingToACopyLeavesTheOriginalAlone) {
    const auto base = WebBrowserOptions{}.withNativeFunction("a", answering(1));
    const auto more = base.withNativeFunction("b", answering(2));
    EXPECT_FALSE(base.hasNativeFunction("b"));
    EXPECT_TRUE(more.hasNativeFunction("a"));
    EXPECT_TRUE(more.hasNativeFunction("b"));
}

TEST(WebBrowserOptions, ASecondAnswerIsLoggedAndDropped) {
    LogCapture log;
    const auto options = WebBrowserOptions{}.withNativeFunction(
        "twice", [](const juce::Array<juce::var>&, WebBrowserOptions::NativeFunctionCompletion done) {
            // Two copies of one completion are called, so the rule of a single answer has to hold
            // across copies, not per object.
            auto copy = done;
            done("first");
            copy("second");
        });
    std::vector<juce::String> answers;
    options.invoke("twice", {}, [&answers](juce::var v) { answers.push_back(v.toString()); });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], "first");
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].startsWith("[webview] twice ")) << log.lines[0];
}

TEST(WebBrowserOptions, AnAnswerMayComeLaterFromAnotherCopyOfTheCompletion) {
    // Declared outside the function so that the completion outlives the invoke call; `answer`,
    // which it writes to by reference, is still in scope at kept(7).
    WebBrowserOptions::NativeFunctionCompletion kept;
    const auto options = WebBrowserOptions{}.withNativeFunction(
        "later", [&kept](const juce::Array<juce::var>&, WebBrowserOptions::NativeFunctionCompletion done) { kept = done; });
    juce::var answer;
    options.invoke("later", {}, [&answer](juce::var v) { answer = v; });
    EXPECT_TRUE(answer.isVoid());
    kept(7);
    EXPECT_EQ(static_cast<int>(answer), 7);
}

}  // namespace
