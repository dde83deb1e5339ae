// Every reader of outside JSON in the application, each given the shapes that split a
// grammar-following pre-scan from JUCE's reader (and JUCE's overflowing numbers): each
// refuses or reads them without a crash and without JUCE's reader seeing them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/bridge/engine_client/engine_client.h"
#include "app/bridge/native_support/app_icon_cache.h"
#include "app/bridge/native_support/streamdeck_link.h"
#include "app/bridge/natives/native_answers.h"
#include "app/services/transport/strict_json.h"
#include "app/services/update_files/failed_applies.h"
#include "app/services/update_work/apply_outcome.h"
#include "app/services/update_work/update_check_answer.h"
#include "app/shell/web_view/page_events.h"
#include "app/store/cloud/cloud_settings.h"
#include "app/store/driver_setup/driver_status.h"
#include "app/store/native_release/strict_json.h"
#include "kova/web/host_message.h"
#include "common/json/tests/hostile_json.h"

namespace {

// Pairs one reader with a single yes-or-no question, so that the test loop can treat them alike.
// The name shows up in failure messages, and the cap decides how large the generated shapes may
// get for this reader.
struct Caller {
    const char* name;
    std::size_t cap;  // the caller's own byte bound
    // True when the caller refused the text (or read nothing of use from it).
    std::function<bool(const std::string&)> refuses;
};

// The readers say no in different ways: an enum value, a void var, a null object, an empty
// optional, zero, an error text or an exception. Each lambda folds its reader's way into one bool
// and captures nothing, so no row depends on another. A new reader needs a row here to be covered
// by the test.
std::vector<Caller> callers() {
    return {
        {"update check answer", 1048576,
         [](const std::string& t) {
             // Fixed, well-formed text, so the verdict can turn to invalid only because of the
             // text under test.
             const juce::var installed = juce::JSON::parse(R"({"channel":"stable","app":"1.0.0.0","engine":"1.0.0.0","driver":"1.4.0.1"})");
             const UpdateAnswerJudgement judged = judgeUpdateCheckAnswer(juce::String::fromUTF8(t.data(), int(t.size())), installed, {});
             return judged.verdict == UpdateAnswer::invalid;
         }},
        {".kova-apply-outcome.json", kMaxApplyOutcomeBytes, [](const std::string& t) { return parseApplyOutcome(t).getDynamicObject() == nullptr; }},
        {"failed-applies.json", kMaxFailedAppliesBytes, [](const std::string& t) { return parseFailedApplies(t).isVoid(); }},
        {"service answers and state files", 1048576,
         [](const std::string& t) {
             juce::var out;
             // A root that parses but is not an object counts as refused too; the order matters,
             // since out is looked at only after a successful parse.
             return !parseStrictJson(juce::String::fromUTF8(t.data(), int(t.size())), out) || out.getDynamicObject() == nullptr;
         }},
        {"driver release file", 1048576,
         [](const std::string& t) { return kova::steam::driverBuildOfReleaseText(juce::String::fromUTF8(t.data(), int(t.size()))) == 0; }},
        {"Stream Deck token", 1048576, [](const std::string& t) { return !streamDeckTokenOf(t).has_value(); }},
        {"page host frame", 1048576, [](const std::string& t) { return kova::web::decodeHostMessage(t).kind == kova::web::HostMessage::Kind::invalid; }},
        {"page evaluation result", 1048576,
         [](const std::string& t) {
             // The text travels as a JSON string inside the frame: toString quotes and escapes it,
             // so {"a":1} becomes "{\"a\":1}". The outer frame thus stays well formed and the
             // nested text is what gets judged.
             const std::string frame = R"({"type":"evalResult","id":1,"json":)" +
                                       juce::JSON::toString(juce::var(juce::String::fromUTF8(t.data(), int(t.size()))), true).toStdString() + "}";
             const kova::web::HostMessage m = kova::web::decodeHostMessage(frame);
             return m.kind == kova::web::HostMessage::Kind::invalid || !m.result.isObject();
         }},
        {"update status for the page", 1048576,
         [](const std::string& t) { return !kova::shell::updateStatusScript(juce::String::fromUTF8(t.data(), int(t.size()))).has_value(); }},
        {"engine list reply for the page", 1048576,
         [](const std::string& t) { return !kova::shell::listReplyData(true, juce::String::fromUTF8(t.data(), int(t.size()))).has_value(); }},
        {"page request routed to the engine", 1048576,
         [](const std::string& t) { return EngineClient::routeRequest(juce::String::fromUTF8(t.data(), int(t.size()))).command.isEmpty(); }},
        {"engine reply", 1048576, [](const std::string& t) { return !EngineClient::isValidReply(juce::String::fromUTF8(t.data(), int(t.size()))); }},
        {"engine reply forwarded to the page", 1048576,
         [](const std::string& t) {
             juce::var answer;
             // The callback must run before forwardEngineReply returns, because answer is a local
             // taken by reference and is read on the next line. If it did not run, answer would
             // stay void and the row would count as not refused.
             forwardEngineReply([&](juce::var v) { answer = v; }, true, juce::String::fromUTF8(t.data(), int(t.size())));
             return answer.getProperty("error", {}).toString() == "invalid engine reply";
         }},
        {"icon request and engine icon reply", 1048576,
         [](const std::string& t) {
             const juce::String text = juce::String::fromUTF8(t.data(), int(t.size()));
             AppIconCache cache(std::u16string{});
             const AppIconLookup lookup = cache.lookup(text);
             // The same text plays both parts: as a request it must yield neither hits nor missed
             // paths, and as the engine's reply it must come back from mergeAndStore unchanged.
             return lookup.hits.isEmpty() && lookup.missedPaths.isEmpty() && cache.mergeAndStore(lookup, text) == text;
         }},
        {"cloud settings document", kova::steam::kSettingsDocumentMaxBytes,
         [](const std::string& t) { return !kova::steam::isValidSettingsDocument(juce::String::fromUTF8(t.data(), int(t.size()))); }},
        {"release proof", 1048576,
         [](const std::string& t) {
             // This reader may refuse by throwing. Anything derived from std::exception counts as
             // a refusal; another thrown type would escape and fail the test.
             try {
                 return !kova::native_release::detail::parse(t, 1 << 21, false).is_object();
             } catch (const std::exception&) {
                 return true;
             }
         }},
    };
}

TEST(JsonDoorCallers, EachCallerRefusesTheShapesThatSplitAPreScanFromJuce) {
    int rows = 0;
    for (const Caller& caller : callers()) {
        // The size asked for stays below the reader's own bound, so that length alone does not
        // explain a refusal. A cap of 1048576 gives min(1048575, 1000004) = 1000004, while a cap
        // of 4096 would give 4095. The cap must be at least 1, or the unsigned subtraction wraps.
        for (const auto& shape : kova::test::hostileJsonCases(std::min<std::size_t>(caller.cap - 1, 1000004))) {
            const bool refused = caller.refuses(shape.text);
            // For a shape that is valid JSON either answer is fine and the call merely has to
            // return. EXPECT rather than ASSERT lets the remaining rows run after a failure.
            if (!shape.validJson) { EXPECT_TRUE(refused) << caller.name << ": " << shape.what; }
            ++rows;
        }
    }
    std::printf("%d rows\n", rows);
}

}  // namespace
