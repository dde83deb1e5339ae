#include "engine/hosting/scan/vst3_class_uid.h"

#include <gtest/gtest.h>

namespace kova {
namespace {

// Expected name identities were computed apart from the product code (FNV-1a 64 with the
// start value 0x14650fb0739d0383 over lower-cased vendor, a zero byte, lower-cased name).
TEST(Vst3ClassUidTest, BuiltIdentities) {
    struct Case {
        Vst3ClassIds ids;
        const char* uid;
    };
    const Case cases[] = {
        {{0x0000abcd, 0x1a2b3c4d, "Acme", "Synth"}, "vst3:juce:0000abcd:1a2b3c4d"},
        {{0xffffffff, 0, "", ""}, "vst3:juce:ffffffff:00000000"},
        {{0, 0x00000001, "", ""}, "vst3:juce:00000000:00000001"},
        {{0, 0, "Acme", "Synth"}, "vst3:name:eb9983e2f42e9ce3"},
        {{0, 0, "acme", "SYNTH"}, "vst3:name:eb9983e2f42e9ce3"},       // ASCII case folds
        {{0, 0, "\xC3\x83" "cme", "Synth"}, "vst3:name:b4115cd23f1f3eba"},  // an accented capital does not
        {{0, 0, "ab", "c"}, "vst3:name:bd95aaba51c35605"},
        {{0, 0, "a", "bc"}, "vst3:name:8fbfb4b884e92bc9"},             // the zero byte separates
        {{0, 0, "", ""}, "vst3:name:44bd2bd473ccf799"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(vst3ClassUid(c.ids), c.uid);
    }
    EXPECT_EQ(hex8(0xabc), "00000abc");
    EXPECT_EQ(vst3NameIdentity(0x1), "vst3:name:0000000000000001");
}

TEST(Vst3ClassUidTest, Matching) {
    const Vst3ClassIds pair{0x0000abcd, 0x1a2b3c4d, "Acme", "Synth"};
    const Vst3ClassIds named{0, 0, "Acme", "Synth"};
    const Vst3ClassIds onlyUnique{0x0000abcd, 0, "", ""};
    struct Case {
        const Vst3ClassIds* ids;
        const char* uid;
        bool matches;
    };
    const Case cases[] = {
        {&pair, "vst3:juce:0000abcd:1a2b3c4d", true},   // exact
        {&pair, "vst3:juce:0000ABCD:1A2B3C4D", true},   // pair rule, either case
        {&pair, "VST3:JUCE:0000abcd:1a2b3c4d", false},  // prefix case matters
        {&pair, "vst3:juce:1a2b3c4d:0000abcd", true},   // halves swapped
        {&pair, "vst3:juce:0000abcd:00000000", true},   // one half zero
        {&pair, "vst3:juce:00000000:1a2b3c4d", true},
        {&pair, "vst3:juce:00000000:00000000", false},
        {&pair, "vst3:juce:0000abcd:12345678", false},  // second half names another class
        {&pair, "vst3:juce:0000abcd:1a2b3c4g", false},
        {&pair, "vst3:juce:0000abcd-1a2b3c4d", false},
        {&pair, "vst3:uid:0000abcd", true},
        {&pair, "vst3:uid:1A2B3C4D", true},
        {&pair, "vst3:deprecated:0000abcd", true},  // both prefixes take either id
        {&pair, "vst3:uid:000abcd", false},         // 7 digits
        {&pair, "vst3:uid:0000abcdx", false},       // a ninth character
        {&pair, "vst3:uid:0000abcg", false},
        {&pair, "vst3:other:0000abcd", false},
        {&pair, "vst3:name:eb9983e2f42e9ce3", false},
        {&onlyUnique, "vst3:deprecated:00000000", false},  // a zero id names nothing
        {&onlyUnique, "vst3:juce:00000000:0000abcd", true},
        {&named, "vst3:name:eb9983e2f42e9ce3", true},
        {&named, "vst3:name:EB9983E2F42E9CE3", false},  // exact text only
        {&named, "vst3:uid:00000000", false},
        {&named, "vst3:juce:00000000:00000000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(matchesVst3ClassUid(*c.ids, c.uid), c.matches);
    }
}

}  // namespace
}  // namespace kova
