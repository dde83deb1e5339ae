// The page's report that its cloud settings are flushed: the stored handler runs once, later,
// on the message thread; the store session's start and end are recorded.
#include <gtest/gtest.h>

#include "app/store/page/steam_bridge_functions.h"
#include "app/store/cloud_quit.h"
#include "kova/json/json_format.h"
#include "tests/support/message_queue.h"

namespace {

std::string call(const kova::ui::NativeFunction& function) {
    std::vector<std::string> answers;
    function({}, [&answers](juce::var v) { answers.push_back(kova::json::toString(v).toStdString()); });
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? std::string() : answers[0];
}

TEST(CloudQuitReady, TheStoredHandlerRunsOnceOnTheMessageThread) {
    kova::test::MessageQueue messages;
    const auto ready = kova::steam::makeSteamCloudQuitReadyNative(messages.poster());
    int first = 0, second = 0;
    kova::steam::setCloudQuitReadyCallback([&] { ++first; });
    kova::steam::setCloudQuitReadyCallback([&] { ++second; });  // replaces the first
    EXPECT_EQ(call(ready), R"({"ok":true})");
    EXPECT_EQ(second, 0);  // answered before the handler runs
    messages.runFor(50);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    // Taken out: a second report finds nothing to run.
    EXPECT_EQ(call(ready), R"({"ok":true})");
    messages.runFor(50);
    EXPECT_EQ(second, 1);

    kova::steam::setCloudQuitReadyCallback([&] { ++first; });
    kova::steam::setCloudQuitReadyCallback({});  // cleared
    EXPECT_EQ(call(ready), R"({"ok":true})");
    messages.runFor(50);
    EXPECT_EQ(first, 0);
}

TEST(CloudQuitReady, TheStoreSessionsStartAndEndAreRecorded) {
    auto& runtime = kova::steam::SteamworksRuntime::instance();
    const int started = runtime.initialiseCount(), ended = runtime.shutdownCount();
    runtime.initialise();
    runtime.shutdown();
    EXPECT_EQ(runtime.initialiseCount(), started + 1);
    EXPECT_EQ(runtime.shutdownCount(), ended + 1);
}

}  // namespace
