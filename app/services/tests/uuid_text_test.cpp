/*
 * Checks the making of version 4 UUIDs and the text tests for UUIDs and 64-digit hex strings. The
 * made UUIDs are passed through the same RFC check that the table of fixed texts pins down, so the
 * two support each other. One test switches the process's random generator to failing and must
 * switch it back before anything else needs a UUID.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/services/transport/uuid_text.h"
#include "kova/platform/security/crypto.h"

namespace {

TEST(UuidText, MadeUuidsAreRfcVersionFourAndDistinct) {
    std::set<juce::String> seen;
    for (int i = 0; i < 200; ++i) {
        juce::String id;
        ASSERT_TRUE(makeUuidV4(id));
        EXPECT_TRUE(isRfcUuidText(id)) << id;
        // The version digit follows eight digits, a dash, four digits and another dash, which puts
        // it at index 14.
        EXPECT_EQ(id[14], '4');
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(UuidText, GeneratorFailureGivesNoUuid) {
    // Starts with text in it to show that a failed call clears the output instead of leaving an
    // old value behind.
    juce::String id = "stale";
    kova::platform::failRandomGeneratorForTesting(true);
    const bool made = makeUuidV4(id);
    kova::platform::failRandomGeneratorForTesting(false);
    EXPECT_FALSE(made);
    EXPECT_TRUE(id.isEmpty());
    EXPECT_TRUE(makeUuidV4(id));
}

TEST(UuidText, ShapeChecks) {
    struct Row {
        const char* text;
        // The first flag is the shape alone: lower-case hex digits with dashes in their places.
        // The second also needs a version digit and a variant digit in range; the rows accept
        // versions 1, 4 and 8 but not 0 or 9, and variants 8, a and b but not 7 or c.
        bool uuid, rfc;
    };
    const Row rows[] = {
        {"123e4567-e89b-42d3-a456-426614174000", true, true},
        {"123e4567-e89b-12d3-8456-426614174000", true, true},
        {"123e4567-e89b-82d3-b456-426614174000", true, true},
        {"123e4567-e89b-02d3-a456-426614174000", true, false},   // no version
        {"123e4567-e89b-92d3-a456-426614174000", true, false},
        {"123e4567-e89b-42d3-c456-426614174000", true, false},   // other variant
        {"123e4567-e89b-42d3-7456-426614174000", true, false},
        {"123E4567-e89b-42d3-a456-426614174000", false, false},  // upper case
        {"123e4567-e89b-42d3-a456-42661417400", false, false},   // short
        {"123e4567-e89b-42d3-a456-4266141740000", false, false},
        {"123e4567e-89b-42d3-a456-426614174000", false, false},  // dash moved
        {"123e4567-e89b-42d3-a456-42661417400g", false, false},
        {"", false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(isUuidText(row.text), row.uuid) << row.text;
        EXPECT_EQ(isRfcUuidText(row.text), row.rfc) << row.text;
    }
}

TEST(UuidText, NonZeroHex64) {
    const juce::String zeros = juce::String::repeatedString("0", 64);
    EXPECT_FALSE(isNonZeroHex64(zeros));
    // Dropping one zero before adding the 1 keeps the length at 64, so a single non-zero digit
    // decides the result.
    EXPECT_TRUE(isNonZeroHex64(zeros.substring(1) + "1"));
    EXPECT_TRUE(isNonZeroHex64(juce::String::repeatedString("f", 64)));
    EXPECT_FALSE(isNonZeroHex64(juce::String::repeatedString("F", 64)));
    EXPECT_FALSE(isNonZeroHex64(juce::String::repeatedString("a", 63)));
    EXPECT_FALSE(isNonZeroHex64(juce::String::repeatedString("a", 65)));
    EXPECT_FALSE(isNonZeroHex64(juce::String::repeatedString("a", 63) + "g"));
}

}  // namespace
