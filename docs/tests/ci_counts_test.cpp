// docs/building-and-ci.md counts the programs CI plans with as .ci/suite_times lists them.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "docs/tests/tree_text.h"
#include "tests/support/build_paths.h"

namespace {

struct PlannedCounts {
    int plainTests = 0;
    int plainBenchmarks = 0;
    // Tests and benchmarks together; only plain lines are split by kind.
    int asan = 0;
    int tsan = 0;
};

// Program lines only: the "-" line of each tree is the rest of its build, "stage" the g++ run.
PlannedCounts countedInSuiteTimes() {
    PlannedCounts counts;
    std::istringstream file(kova::test::readText(kova::test::sourceTreeDir() + "/.ci/suite_times"));
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string tree;
        std::string program;
        // The order matters: tree[0] is read only once both words were extracted, so blank and
        // one-word lines are skipped first.
        if (!(words >> tree >> program) || tree[0] == '#' || program == "-") continue;
        // The size check keeps size() - 6 from wrapping around on short names.
        const bool benchmark = program.size() > 6 && program.compare(program.size() - 6, 6, "_bench") == 0;
        if (tree == "plain") ++(benchmark ? counts.plainBenchmarks : counts.plainTests);
        if (tree == "asan") ++counts.asan;
        if (tree == "tsan") ++counts.tsan;
    }
    return counts;
}

TEST(CiCounts, TheCiPageCountsWhatThePlanReads) {
    const PlannedCounts counts = countedInSuiteTimes();
    ASSERT_GT(counts.plainTests, 0);
    // The page's sentence, whatever its line breaks.
    const std::string page = std::regex_replace(
        kova::test::readText(kova::test::sourceTreeDir() + "/docs/building-and-ci.md"), std::regex("\\s+"), " ");
    // Single spaces suffice here because every whitespace run in the page was collapsed. The
    // groups are plain tests, plain benchmarks, asan and tsan, in that order.
    const std::regex sentence("today ([0-9]+) test programs and ([0-9]+) benchmark programs on `plain` lines, ([0-9]+) "
                              "programs on `asan` lines and ([0-9]+) suites on `tsan` lines");
    std::smatch found;
    // Must stop the test on a miss: the groups would be empty, and std::stoi throws on an empty
    // string.
    ASSERT_TRUE(std::regex_search(page, found, sentence)) << "docs/building-and-ci.md no longer counts the plan's programs";
    EXPECT_EQ(std::stoi(found[1]), counts.plainTests);
    EXPECT_EQ(std::stoi(found[2]), counts.plainBenchmarks);
    EXPECT_EQ(std::stoi(found[3]), counts.asan);
    EXPECT_EQ(std::stoi(found[4]), counts.tsan);
    const std::regex wholeStage("all ([0-9]+) suites fit");
    // This search overwrites found, so the four counts above have to be read before it. The
    // matches point into page, which must stay alive and unchanged meanwhile.
    ASSERT_TRUE(std::regex_search(page, found, wholeStage));
    // The page states the asan count twice, so both places change together.
    EXPECT_EQ(std::stoi(found[1]), counts.asan) << "the example of a whole asan+ubsan stage";
}

}  // namespace
