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

}  // namespace
}  // namespace kova::web
