#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <string>

#include "kova/json/json_nesting.h"

namespace {

using kova::json::kMaxNesting;
using kova::json::nestingDepth;
using kova::json::nestingWithin;

std::string arrays(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

struct DepthRow {
    const char* text;
    int depth;
};

TEST(JsonNesting, CountsBracketsOutsideStringsOnly) {
    const DepthRow rows[] = {
        {"", 0},
        {"5", 0},
        {"{}", 1},
        {R"({"a":[1,{"b":[]}]})", 4},
        {"[][][]", 1},
        {R"({"a":"[[[[{{{{"})", 1},
        {R"({"a":"\"[[["})", 1},         // an escaped quote does not end the string
        {R"({"a":"\\","b":[[]]})", 3},   // an escaped backslash does
        {R"(['"', [[]]])", 3},           // JUCE's single-quoted string holds a lone double quote
        {R"({"a":"it's","b":[[]]})", 3}, // a single quote inside a double-quoted string is text
        {"]]]][[", 2},                   // closers never go below zero
        {"[[[[", 4},                     // unclosed levels still count
        {R"("[[[)", 0},                  // an unended string hides the rest
    };
    for (const DepthRow& row : rows) EXPECT_EQ(nestingDepth(row.text, 1000), row.depth) << row.text;
}

TEST(JsonNesting, TheLimitIsTheEngineReadersLevels) {
    EXPECT_EQ(kMaxNesting, 128);
    EXPECT_TRUE(nestingWithin(arrays(128)));
    EXPECT_FALSE(nestingWithin(arrays(129)));
    EXPECT_FALSE(nestingWithin(std::string(1000000, '{')));
    EXPECT_TRUE(nestingWithin(arrays(3), 3));
    EXPECT_FALSE(nestingWithin(arrays(4), 3));
    // The count stops one past the limit: a long text is not walked to its end.
    EXPECT_EQ(nestingDepth(arrays(100000)), kMaxNesting + 1);
}

TEST(JsonNesting, ReadsJuceStringsAsTheirUtf8) {
    EXPECT_TRUE(nestingWithin(juce::String(juce::CharPointer_UTF8("{\"n\\u00e4me\":\"\xc3\xa4[[[\"}"))));
    EXPECT_FALSE(nestingWithin(juce::String(arrays(129))));
    EXPECT_TRUE(nestingWithin(juce::String()));
}

}  // namespace
