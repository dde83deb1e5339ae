// The release checks' value rules and the check of the authority's answer, without I/O.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/support/deep_json.h"
#include "updater/state/journal_values.h"
#include "updater/release/release_rules.h"

namespace kova::updater {
namespace {

// The same 64-digit digest in the two forms checkReleaseAnswer takes: UTF-16 for the expected
// value, narrow text inside the answer's body. Change both together, or the Matches rows fail.
const std::u16string kRulesWideSha = u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kRulesSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ReleaseRules, VersionsAndChannels) {
    // Parts compare as numbers, so 10 beats 9 although text order would put "1.10" first.
    EXPECT_EQ(compareVersions(u"1.10", u"1.9"), 1);
    EXPECT_EQ(compareVersions(u"1.2", u"1.2.0.0"), 0);
    // Five parts do not parse, as the list below shows, and the comparison then gives 0 instead of
    // an order: a 0 alone does not prove two versions equal.
    EXPECT_EQ(compareVersions(u"1.2.3.4.5", u"1.0"), 0);
    std::array<std::uint32_t, 4> parts{};
    // Leading zeros are accepted, 4294967295 is the largest value a 32-bit part can hold, and the
    // parts left out read as 0.
    EXPECT_TRUE(parseVersion(u"0001.4294967295", parts));
    EXPECT_EQ(parts, (std::array<std::uint32_t, 4>{1, 4294967295u, 0, 0}));
    // The array still holds 1 and 4294967295 when the first bad text is parsed, so the zero check
    // shows that a failed parse clears it instead of leaving the earlier result.
    for (const char16_t* bad : {u"", u"1.", u".1", u"1..2", u"1.2.3.4.5", u"4294967296", u"1a"}) {
        EXPECT_FALSE(parseVersion(bad, parts)) << static_cast<int>(bad[0]);
        EXPECT_EQ(parts, (std::array<std::uint32_t, 4>{}));
    }
    // The longest name here has 32 characters (26 letters and 6 digits); the same text with one
    // more digit heads for refusal in the list below.
    for (const char16_t* good : {u"stable", u"beta", u"beta-2_x", u"0", u"abcdefghijklmnopqrstuvwxyz012345"}) {
        EXPECT_TRUE(isValidChannel(good));
    }
    for (const char16_t* bad : {u"", u"Stable", u"beta 2", u"beta.2", u"abcdefghijklmnopqrstuvwxyz0123456", u"b\u00e9ta"}) {
        EXPECT_FALSE(isValidChannel(bad));
    }
    EXPECT_EQ(releaseRequestPath(u"engine", u"2.0.1", u"beta"),
              u"/v1/update/verify/engine/2.0.1?channel=beta&updaterProtocol=3");
}

std::string answer(const std::string& members) { return "{" + members + "}"; }
// The size goes in without quotes, so a row can pass 12.5, -1 or a quoted "12" and choose the JSON
// type as well as the value.
std::string fields(const std::string& component = "engine", const std::string& version = "2.0.1",
                   const std::string& channel = "stable", const std::string& sha = kRulesSha,
                   const std::string& size = "1234") {
    return "\"component\":\"" + component + "\",\"version\":\"" + version + "\",\"channel\":\"" + channel +
           "\",\"sha256\":\"" + sha + "\",\"size\":" + size;
}

std::string upperText(std::string text) {
    // The cast to unsigned char comes first because toupper is undefined for negative values other
    // than EOF.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(ReleaseRules, AnswerRows) {
    struct Row {
        const char* what;
        std::string body;
        ReleaseAnswer result;
        std::uint64_t size;
    };
    const std::vector<Row> rows = {
        {"matching", answer(fields()), ReleaseAnswer::Matches, 1234},
        {"extra keys", answer(fields() + ",\"notes\":[1,2],\"x\":null"), ReleaseAnswer::Matches, 1234},
        {"component in other case", answer(fields("ENGINE")), ReleaseAnswer::Matches, 1234},
        {"digest in other case", answer(fields("engine", "2.0.1", "stable", upperText(kRulesSha))), ReleaseAnswer::Matches,
         1234},
        {"size 4294967296", answer(fields("engine", "2.0.1", "stable", kRulesSha, "4294967296")), ReleaseAnswer::Matches,
         4294967296ull},
        {"size 1", answer(fields("engine", "2.0.1", "stable", kRulesSha, "1")), ReleaseAnswer::Matches, 1},
        {"another version", answer(fields("engine", "2.0.1.0")), ReleaseAnswer::Mismatch, 0},
        {"channel in other case", answer(fields("engine", "2.0.1", "Stable")), ReleaseAnswer::Mismatch, 0},
        {"another component", answer(fields("app")), ReleaseAnswer::Mismatch, 0},
        {"size 0", answer(fields("engine", "2.0.1", "stable", kRulesSha, "0")), ReleaseAnswer::Mismatch, 0},
        {"size -1", answer(fields("engine", "2.0.1", "stable", kRulesSha, "-1")), ReleaseAnswer::Mismatch, 0},
        {"size 4294967297", answer(fields("engine", "2.0.1", "stable", kRulesSha, "4294967297")),
         ReleaseAnswer::Mismatch, 0},
        {"a 63-digit digest", answer(fields("engine", "2.0.1", "stable", kRulesSha.substr(1))), ReleaseAnswer::Mismatch,
         0},
        {"another digest", answer(fields("engine", "2.0.1", "stable", std::string(64, 'f'))), ReleaseAnswer::Mismatch, 0},
        {"a fractional size", answer(fields("engine", "2.0.1", "stable", kRulesSha, "12.5")), ReleaseAnswer::Malformed,
         0},
        {"a size as text", answer(fields("engine", "2.0.1", "stable", kRulesSha, "\"12\"")), ReleaseAnswer::Malformed, 0},
        {"no channel", answer("\"component\":\"engine\",\"version\":\"2.0.1\",\"sha256\":\"" + kRulesSha + "\",\"size\":1"),
         ReleaseAnswer::Malformed, 0},
        {"an array", "[" + answer(fields()) + "]", ReleaseAnswer::Malformed, 0},
        {"not JSON", "{\"component\":", ReleaseAnswer::Malformed, 0},
        {"a comment", "/**/" + answer(fields()), ReleaseAnswer::Malformed, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // No row uses 77, so an unwanted write to the size shows up; only a match may replace it.
        std::uint64_t size = 77;
        EXPECT_EQ(checkReleaseAnswer(row.body, u"engine", u"2.0.1", u"stable", kRulesWideSha, size), row.result);
        EXPECT_EQ(size, row.result == ReleaseAnswer::Matches ? row.size : 77u);
    }
}

TEST(ReleaseRules, AnAnswerNestedPastTheBoundIsMalformed) {
    const std::string valid = answer(fields());
    const std::vector<test::DeepJsonCase> rows = test::pastTheBound(valid);
    for (const test::DeepJsonCase& row : rows) {
        SCOPED_TRACE(row.what);
        std::uint64_t size = 77;
        EXPECT_EQ(checkReleaseAnswer(row.text, u"engine", u"2.0.1", u"stable", kRulesWideSha, size), ReleaseAnswer::Malformed);
        EXPECT_EQ(size, 77u);
    }
    std::uint64_t size = 0;
    // The counterpart of the rows above: the same answer at the bound itself must still match, so
    // a limit set too low fails here.
    EXPECT_EQ(checkReleaseAnswer(test::atDepth(valid, test::kBound, true), u"engine", u"2.0.1", u"stable", kRulesWideSha, size),
              ReleaseAnswer::Matches);
}

}  // namespace
}  // namespace kova::updater
