/*
 * Checks how the audio latency preference is stored in and read from a small text file with a
 * magic line, a target line and an adaptive line. Loading does not report errors: whatever cannot
 * be used turns into the default, a target of 0 with adaptive on. Saving does report failure and
 * leaves the old file alone when the target is out of range. The field parser is also tested by
 * itself, without a file.
 */
#include "engine/process/manifest/latency_preference.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "tests/support/sim_world.h"

namespace kova {
namespace {

class LatencyPreferenceFile : public test::SimWorldTest {
protected:
    std::string filePath() { return world.kovaDataDir() + "/audio_latency.txt"; }
};

struct LoadCase {
    const char* label;
    std::string content;
    std::uint32_t targetMs;
    bool adaptive;
};

TEST_F(LatencyPreferenceFile, LoadsWhatTheFileSaysOrFallsBackPerField) {
    // The fields fall back separately, so target=300 gives 0 while adaptive=0 on the next line
    // still counts. A wrong magic or too large a file discards both. The NUL case is 30 bytes
    // long: the NUL after 12 is no line end, so the target is rejected, yet the search goes on
    // past it and finds adaptive=0. In the last case the 19 leading bytes and 492 newlines make
    // 511.
    const LoadCase cases[] = {
        {"plain", "KOVALAT1\ntarget=20\nadaptive=1\n", 20, true},
        {"target out of range keeps adaptive line", "KOVALAT1\ntarget=300\nadaptive=0\n", 0, false},
        {"blank after the digits", "KOVALAT1\ntarget=20 \n", 0, true},
        {"CRLF lines", "KOVALAT1\r\ntarget=48\r\nadaptive=0\r\n", 48, false},
        {"other magic", "KOVALAT2\ntarget=20\nadaptive=0\n", 0, true},
        {"magic only", "KOVALAT1", 0, true},
        {"text after magic ignored", "KOVALAT1 extra target=5\ntarget=7\n", 7, true},
        {"key inside a line does not count", "KOVALAT1\nxtarget=9\nfoo adaptive=0\n", 0, true},
        {"target zero", "KOVALAT1\ntarget=0\nadaptive=1\n", 0, true},
        {"target 200", "KOVALAT1\ntarget=200\n", 200, true},
        {"target 201", "KOVALAT1\ntarget=201\n", 0, true},
        {"overflowing digits", "KOVALAT1\ntarget=4294967296\nadaptive=0\n", 0, false},
        {"no digits", "KOVALAT1\ntarget=\nadaptive=x\n", 0, true},
        {"adaptive any non-zero", "KOVALAT1\nadaptive=7\n", 0, true},
        {"embedded NUL", std::string("KOVALAT1\ntarget=12\0\nadaptive=0\n", 30), 0, false},
        {"empty file", "", 0, true},
        {"too large", "KOVALAT1\ntarget=20\n" + std::string(600, '\n'), 0, true},
        {"511 bytes still read", "KOVALAT1\ntarget=20\n" + std::string(511 - 19, '\n'), 20, true},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.label);
        test::writeFile(filePath(), c.content);
        const LatencyPreference loaded = loadLatencyPreference();
        EXPECT_EQ(loaded.targetMs, c.targetMs);
        EXPECT_EQ(loaded.adaptive, c.adaptive);
    }
}

TEST_F(LatencyPreferenceFile, MissingFileOrFolderGivesDefault) {
    LatencyPreference loaded = loadLatencyPreference();
    EXPECT_EQ(loaded.targetMs, 0u);
    EXPECT_TRUE(loaded.adaptive);
    // A folder where the file should be.
    test::writeFile(world.kovaDataDir() + "/x", "");
    // A folder at this path exists but cannot be read as a file, a different failure from the
    // missing file above.
    ASSERT_EQ(::mkdir(filePath().c_str(), 0755), 0);
    loaded = loadLatencyPreference();
    EXPECT_EQ(loaded.targetMs, 0u);
    EXPECT_TRUE(loaded.adaptive);
}

TEST_F(LatencyPreferenceFile, SaveWritesThreeLinesAndRefusesOutOfRange) {
    ASSERT_TRUE(saveLatencyPreference({20, true}));
    EXPECT_EQ(test::readFile(filePath()), "KOVALAT1\ntarget=20\nadaptive=1\n");
    // 200 is the highest target accepted. The comparison after this call shows that the refusal
    // comes before anything on disk is changed.
    EXPECT_FALSE(saveLatencyPreference({201, true}));
    EXPECT_EQ(test::readFile(filePath()), "KOVALAT1\ntarget=20\nadaptive=1\n");
    ASSERT_TRUE(saveLatencyPreference({0, false}));
    EXPECT_EQ(test::readFile(filePath()), "KOVALAT1\ntarget=0\nadaptive=0\n");
    const LatencyPreference loaded = loadLatencyPreference();
    EXPECT_EQ(loaded.targetMs, 0u);
    // The target of 0 equals the default, so it is adaptive being false that proves the file was
    // really read.
    EXPECT_FALSE(loaded.adaptive);
}

TEST(LatencyPreferencePath, EmptyWithoutLocalAppData) {
    // This test has no fixture, so it makes its own world. The variable is unset after that and
    // set again at the end, since the environment is shared by the whole process.
    test::SimWorld world;
    ::unsetenv("LOCALAPPDATA");
    EXPECT_TRUE(latencyPreferencePath().empty());
    EXPECT_FALSE(saveLatencyPreference({20, true}));
    EXPECT_EQ(loadLatencyPreference().targetMs, 0u);
    ::setenv("LOCALAPPDATA", test::SimWorld::kLocalAppData, 1);
}

// A key counts at the start of the text or right after a CR or LF, and its digits must run up to a
// line end or the end of the text. In the third case atarget is passed over and the next line
// gives 2. The limit here is that of 32 bits, not the 200 that loading applies.
TEST(LatencyPreferenceField, LookupRules) {
    struct Case {
        const char* text;
        bool found;
        std::uint32_t value;
    } const cases[] = {
        {"target=5", true, 5},
        {"x\rtarget=6\r", true, 6},
        {"atarget=1\ntarget=2", true, 2},
        {"target=7x", false, 0},
        {"target =7", false, 0},
        {"target=", false, 0},
        {"target=4294967295", true, 4294967295u},
        {"target=4294967296", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint32_t value = 0;
        EXPECT_EQ(parseLatencyField(c.text, "target", value), c.found);
        // The value is compared only after a successful lookup, so these cases promise nothing
        // about it after a failed one.
        if (c.found) {
            EXPECT_EQ(value, c.value);
        }
    }
}

}  // namespace
}  // namespace kova
