/*
 * Checks how loosely typed values from the page become the exact text of an engine request. Single
 * forms cover integers, flags, numbers, gains, texts, lists and whole JSON values, and the request
 * builder then joins such pieces into one object. The tables compare exact results, so rounding,
 * escaping and the treatment of void or unsuitable values are all fixed here.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include "app/bridge/natives/native_argument_forms.h"

namespace {

using namespace native_forms;

juce::var parsed(const char* json) { return juce::JSON::parse(juce::String::fromUTF8(json)); }

TEST(IntegerForm, NumbersTruncateBooleansCountTextsGiveTheirLeadingInteger) {
    const struct {
        juce::var value;
        // Out-of-range values stop at the int limits instead of wrapping: 2 to the power of 40
        // gives the maximum, and so does the text "99999999999". NaN, void, arrays and objects
        // give 0, as does a text that does not start with a number, such as "x9".
        int expected;
    } rows[] = {
        {2.9, 2}, {-2.9, -2}, {7, 7}, {juce::var(juce::int64{-5}), -5}, {true, 1}, {false, 0}, {juce::var(), 0},
        {"3", 3}, {" \t-12abc", -12}, {"+8", 8}, {"x9", 0}, {"", 0}, {"4.7", 4},
        {"99999999999", std::numeric_limits<int>::max()}, {"-99999999999", std::numeric_limits<int>::min()},
        {1e300, std::numeric_limits<int>::max()}, {-1e300, std::numeric_limits<int>::min()},
        {std::numeric_limits<double>::quiet_NaN(), 0}, {juce::var(juce::int64{1} << 40), std::numeric_limits<int>::max()},
        {parsed("[1]"), 0}, {parsed("{\"a\":1}"), 0},
    };
    for (const auto& row : rows) EXPECT_EQ(integer(row.value), row.expected) << row.value.toString();
}

TEST(FlagForm, TrueForNonZeroObjectsArraysAndTrueOrYesTexts) {
    const struct {
        juce::var value;
        // Numbers and texts differ here: the number 0.5 is true because it is not zero, but the
        // text "0.5" is false because its leading integer is 0. By the same rule "-3x" is true.
        // The words are matched without regard to case or surrounding spaces, and "y" is not one
        // of them.
        bool expected;
    } rows[] = {
        {true, true}, {false, false}, {1, true}, {0, false}, {0.5, true}, {0.0, false}, {juce::var(), false},
        {parsed("{}"), true}, {parsed("[]"), true}, {"yes", true}, {" TRUE ", true}, {"Yes", true}, {"1", true},
        {"-3x", true}, {"0", false}, {"no", false}, {"false", false}, {"0.5", false}, {"", false}, {"y", false},
    };
    for (const auto& row : rows) EXPECT_EQ(flag(row.value), row.expected) << row.value.toString();
}

TEST(NumberAndGainForms, FixedDecimalsAndNullWhenNotFinite) {
    const struct {
        juce::var value;
        const char* number;
        const char* gain;
    } rows[] = {
        {0.5, "0.500000", "0.5000"}, {-12, "-12.000000", "-12.0000"}, {"0.25", "0.250000", "0.2500"},
        {true, "1.000000", "1.0000"}, {juce::var(), "0.000000", "0.0000"}, {-0.00001, "-0.000010", "-0.0000"},
        {3.5, "3.500000", "3.5000"}, {0.1, "0.100000", "0.1000"}, {"  -6dB", "-6.000000", "-6.0000"},
        {"1e999", "null", "null"}, {"inf", "null", "null"}, {"-inf", "null", "null"}, {"nan", "null", "null"},
        {std::numeric_limits<double>::infinity(), "null", "null"}, {1e20, "100000000000000000000.000000", "100000000000000000000.0000"},
        {parsed("{}"), "0.000000", "0.0000"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(number(row.value).toStdString(), row.number) << row.value.toString();
        EXPECT_EQ(gain(row.value).toStdString(), row.gain) << row.value.toString();
    }
}

TEST(NumberAndGainForms, ThePointStaysAPointInADecimalCommaLocale) {
    // Copied into a string because a later setlocale call may overwrite the storage its result
    // points to.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr && std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr) {
        GTEST_SKIP() << "no decimal-comma locale installed";
    }
    EXPECT_EQ(number(0.5).toStdString(), "0.500000");
    EXPECT_EQ(gain("-6.5").toStdString(), "-6.5000");
    // The locale belongs to the whole process, so it is put back for later tests. The checks above
    // are EXPECT, which lets a failing run still get here.
    std::setlocale(LC_NUMERIC, before.c_str());
}

TEST(TextForm, EscapesAsJuce8AndKeepsOtherCharactersAsUtf8) {
    const struct {
        juce::var value;
        const char* expected;
    } rows[] = {
        {"eq", R"("eq")"},
        {R"(C:\Plugins\Delay.vst3)", R"("C:\\Plugins\\Delay.vst3")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {juce::String::fromUTF8("caf\xc3\xa9 \xe2\x82\xac"), "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {juce::String("a\b\f\n\r\tb") + juce::String::charToString(7) + juce::String::charToString(0x1f),
         R"("a\b\f\n\r\tb\u0007\u001f")"},
        {juce::var(), R"("")"},
        {3, R"("3")"},
        {2.5, R"("2.5")"},
    };
    for (const auto& row : rows) EXPECT_EQ(text(row.value).toStdString(), row.expected);
}

TEST(JsonValueForm, NoWhiteSpaceMembersInArrivalOrderAndUtf8) {
    const char* page = "{\"z\":1, \"a\": [true, null, 0.1, \"\xc3\xa9\\u0007\"], \"m\": {\"k\": -2.5}}";
    EXPECT_EQ(jsonValue(parsed(page)).toStdString(), "{\"z\":1,\"a\":[true,null,0.1,\"\xc3\xa9\\u0007\"],\"m\":{\"k\":-2.5}}");
    EXPECT_EQ(jsonValue(parsed("[]")).toStdString(), "[]");
    // Doubles are written with 15 significant digits, so the end ...345678 is rounded to ...346.
    EXPECT_EQ(jsonValue(juce::var(0.1234567890123456789)).toStdString(), "0.123456789012346");
}

TEST(ListForm, ElementsAsTexts) {
    // Elements become texts one by one: true gives "1" and null gives "". The parsed temporary
    // lives until the end of the full expression, so the array pointer stays valid during the
    // call.
    EXPECT_EQ(list(*parsed(R"(["a", 3, true, null, "b\"c"])").getArray()).toStdString(), R"(["a","3","1","","b\"c"])");
    EXPECT_EQ(list({}).toStdString(), "[]");
}

TEST(RequestText, CmdFirstThenPairsInOrder) {
    // raw and fields insert ready-made JSON without quoting it, so the gain stays the number
    // -6.0000 and the hwnd and visible pairs arrive unchanged. The caller must pass valid JSON
    // there.
    const auto request = RequestText("setSend").integer("cable", 2).text("busId", "bus-1").raw("gainDb", gain(-6))
                             .flag("muted", false).fields(R"("hwnd":"0","visible":true)").finish();
    EXPECT_EQ(request.toStdString(), R"({"cmd":"setSend","cable":2,"busId":"bus-1","gainDb":-6.0000,"muted":false,"hwnd":"0","visible":true})");
}

}  // namespace
