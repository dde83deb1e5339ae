// The host process's frames reach JUCE strings only as well-formed UTF-8: JUCE's own check
// lets an overlong NUL through, and such a string overruns its buffer when cut.
#include "kova/web/host_message.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/web_view/common/utf8_form.h"

namespace kova::web {
namespace {

TEST(WellFormedUtf8, AcceptsEveryFormAndRefusesEveryMalformation) {
    const struct {
        const char* name;
        std::string bytes;
        bool wellFormed;
    } rows[] = {
        {"empty", "", true},
        {"ascii", "index.html", true},
        {"two bytes", "\xD1\x80", true},
        {"three bytes", "\xE2\x82\xAC", true},
        {"four bytes", "\xF0\x9F\x8E\xB5", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"embedded NUL", std::string("a\0b", 3), true},
        {"overlong NUL", "\xC0\x80", false},
        {"overlong two bytes", "\xC1\xBF", false},
        {"overlong three bytes", "\xE0\x80\x80", false},
        {"overlong four bytes", "\xF0\x80\x80\x80", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above the highest code point", "\xF4\x90\x80\x80", false},
        {"no such lead byte", "\xF5\x80\x80\x80", false},
        {"lone continuation", "a\x80", false},
        {"cut at the end", "a\xE2\x82", false},
        {"continuation missing mid-text", "\xE2\x28\xA1", false},
    };
    for (const auto& row : rows) EXPECT_EQ(isWellFormedUtf8(row.bytes), row.wellFormed) << row.name;
}

TEST(HostMessageDecoding, AFrameThatIsNotWellFormedUtf8IsDroppedWhole) {
    const HostMessage good = decodeHostMessage("{\"type\":\"resourceRequest\",\"id\":7,\"path\":\"/\xD1\x80.js\"}");
    ASSERT_EQ(good.kind, HostMessage::Kind::resourceRequest);
    EXPECT_EQ(good.id, 7);
    EXPECT_EQ(good.path, juce::String::fromUTF8("/\xD1\x80.js"));
    const HostMessage overlong = decodeHostMessage("{\"type\":\"resourceRequest\",\"id\":7,\"path\":\"/\xC0\x80.js\"}");
    EXPECT_EQ(overlong.kind, HostMessage::Kind::invalid);
}

// A native call the door refuses is still named, so its promise is answered; nothing else of
// the frame is taken from it.
TEST(HostMessageDecoding, ARefusedNativeCallIsNamedForItsAnswer) {
    const auto call = [](const std::string& params, const std::string& tail = "") {
        return R"({"type":"pageEvent","message":{"eventId":"__juce__invoke","payload":{"name":"setCableVolume","params":)" +
               params + tail + "}}}";
    };
    std::string deep;
    for (int i = 0; i < 130; ++i) deep += "[";
    for (int i = 0; i < 130; ++i) deep += "]";
    const struct {
        const char* what;
        std::string frame;
        const char* refusal;
    } rows[] = {
        {"U+0000", call(R"(["a\u0000b"])", R"(,"resultId":41)"), "U+0000 in string at byte "},
        {"empty key", call(R"([{"":1}])", R"(,"resultId":41)"), "empty key at byte "},
        {"nested past the bound", call("[" + deep + "]", R"(,"resultId":41)"), "nested too deeply at byte "},
        {"result id first", R"({"type":"pageEvent","message":{"eventId":"__juce__invoke","payload":{"resultId":41,"name":"setCableVolume","params":[{"":0}]}}})",
         "empty key at byte "},
    };
    for (const auto& row : rows) {
        const HostMessage m = decodeHostMessage(row.frame);
        EXPECT_EQ(m.kind, HostMessage::Kind::refusedCall) << row.what;
        EXPECT_EQ(m.id, 41) << row.what;
        EXPECT_EQ(m.text, "setCableVolume") << row.what;
        EXPECT_TRUE(m.refusal.startsWith(row.refusal)) << row.what << ": " << m.refusal;
    }
    // Not a native call, or one without a result id: dropped, with its reason kept for the line.
    for (const std::string& frame : {std::string(R"({"type":"finished","url":"a\u0000"})"),
                                     call(R"([""])", R"(,"resultId":"41","x":{"":1})"),
                                     std::string(R"({"type":"pageEvent","message":{"eventId":"other","payload":{"resultId":41,"":1}}})"),
                                     std::string(R"({"type":"pageEvent","message":{"eventId":"__juce__invoke","payload":{"resultId":41,"":1}},"type":"ready"})")}) {
        const HostMessage m = decodeHostMessage(frame);
        EXPECT_EQ(m.kind, HostMessage::Kind::invalid) << frame;
        EXPECT_TRUE(m.refusal.isNotEmpty()) << frame;
    }
    // Not JSON at all: nothing to answer.
    EXPECT_EQ(decodeHostMessage(call("[", R"(,"resultId":41)")).kind, HostMessage::Kind::invalid);
    // A frame the door reads has no refusal.
    const HostMessage read = decodeHostMessage(call("[1]", R"(,"resultId":41)"));
    EXPECT_EQ(read.kind, HostMessage::Kind::pageEvent);
    EXPECT_TRUE(read.refusal.isEmpty());
}

}  // namespace
}  // namespace kova::web
