/*
 * Checks byte for byte that addSpectralTapOutput adds one output entry at the end of a serialized
 * model's graph and copies the rest unchanged. The models are hand-built protobuf messages, in
 * which a key byte is followed by a value or by a length and its bytes. An empty result stands for
 * refusal.
 */
#include "engine/effects/nr/dfn3_tap_patch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kova {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The name entry takes 2 + 19 bytes and the type entry 6, which makes 27; the outer key and length
// bring the addition to 29.
Bytes tapAddition() {
    Bytes info{0x0A, 19};
    const char* name = "/ScatterND_output_0";
    info.insert(info.end(), name, name + std::strlen(name));
    info.insert(info.end(), {0x12, 0x04, 0x0A, 0x02, 0x08, 0x01});
    Bytes addition{0x62, static_cast<std::uint8_t>(info.size())};
    addition.insert(addition.end(), info.begin(), info.end());
    return addition;
}

TEST(SpectralTapPatch, AppendsTheTapOutputToTheOneGraphAndKeepsEverythingElse) {
    // ir_version 7, a graph holding one empty node, then a fixed64, a fixed32 and a string field.
    Bytes model{0x08, 0x07, 0x3A, 0x02, 0x0A, 0x00, 0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0x15, 9, 9, 9, 9, 0x42, 0x01, 0x41};
    // The graph grows from 2 bytes to 2 + 29 = 31, so its length byte must change along with its
    // contents.
    Bytes expected{0x08, 0x07, 0x3A, 31, 0x0A, 0x00};
    Bytes addition = tapAddition();
    ASSERT_EQ(addition.size(), 29u);
    expected.insert(expected.end(), addition.begin(), addition.end());
    expected.insert(expected.end(), {0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0x15, 9, 9, 9, 9, 0x42, 0x01, 0x41});
    EXPECT_EQ(addSpectralTapOutput(model), expected);
}

TEST(SpectralTapPatch, AGraphLengthGrowsIntoATwoByteVarint) {
    // A one-byte varint reaches 127. The length goes from 120 to 149, so the header before the
    // graph grows from two bytes to three and the graph moves along by one.
    Bytes graph(120, 0x00);
    graph[0] = 0x0A;  // a node of 118 bytes
    graph[1] = 118;
    Bytes model{0x3A, 120};
    model.insert(model.end(), graph.begin(), graph.end());
    Bytes patched = addSpectralTapOutput(model);
    ASSERT_EQ(patched.size(), 3 + 120 + 29u);
    EXPECT_EQ(patched[0], 0x3A);
    EXPECT_EQ(patched[1], 0x95);  // 149 = 0x15 | 0x80, then 1
    EXPECT_EQ(patched[2], 0x01);
    EXPECT_TRUE(std::equal(graph.begin(), graph.end(), patched.begin() + 3));
}

TEST(SpectralTapPatch, MalformedModelsAreRefused) {
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"no graph", {0x08, 0x07}},
        {"empty", {}},
        {"two graphs", {0x3A, 0x00, 0x3A, 0x00}},
        {"wire type 3", {0x3A, 0x00, 0x0B}},
        {"wire type 7", {0x3F, 0x00}},
        {"length past the end", {0x3A, 0x05, 0x0A, 0x00}},
        {"fixed64 past the end", {0x3A, 0x00, 0x11, 1, 2, 3}},
        {"fixed32 past the end", {0x3A, 0x00, 0x15, 1}},
        {"key cut short", {0x3A, 0x00, 0x80}},
        {"eleven-byte varint", {0x3A, 0x00, 0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {"eleven-byte key", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x3A, 0x00}},
        {"huge length", {0x3A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    // Several cases start with a complete empty graph, so the refusal must come from the field
    // behind it: the model is parsed to its end, not just up to the graph.
    for (const Case& c : cases) EXPECT_TRUE(addSpectralTapOutput(c.bytes).empty()) << c.what;
    // A ten-byte varint is still one.
    Bytes tenBytes{0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x3A, 0x00};
    // Nine bytes of seven bits carry 63 bits and a tenth the last one, so ten is the longest a
    // 64-bit varint can be.
    EXPECT_FALSE(addSpectralTapOutput(tenBytes).empty());
}

}  // namespace
}  // namespace kova
