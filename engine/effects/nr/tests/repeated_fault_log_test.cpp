/*
 * Feeds the fault log made-up millisecond times and checks the action and repeat count that come
 * back.
 */
#include "engine/effects/nr/repeated_fault_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace kova {
namespace {

using Action = RepeatedFaultLog::Action;

// Five faults a second for three minutes: one line, then one count a minute.
TEST(RepeatedFaultLogTest, AFaultOnEveryRunIsLoggedOnceThenCountedOnceAMinute) {
    RepeatedFaultLog faults;
    std::vector<std::uint64_t> counts;
    int lines = 0;
    for (std::uint64_t now = 1000; now < 1000 + 180000; now += 200) {
        std::uint64_t repeats = 0;
        const Action action = faults.onFault(now, repeats);
        if (action == Action::Line) ++lines;
        if (action == Action::Count) counts.push_back(repeats);
    }
    EXPECT_EQ(lines, 1);
    // The line falls at 1000 and the counts at 61000 and 121000. From 1200 to 61000 in steps of
    // 200 is 300 faults, the reporting one included.
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{300, 300}));
}

TEST(RepeatedFaultLogTest, ASuccessEndsTheRunOfFaults) {
    RepeatedFaultLog faults;
    std::uint64_t repeats = 0;
    EXPECT_EQ(faults.onFault(0, repeats), Action::Line);
    EXPECT_EQ(faults.onFault(10, repeats), Action::Quiet);
    faults.onSuccess();
    EXPECT_EQ(faults.onFault(20, repeats), Action::Line);
    // The minute runs from the new line at 20, so 60019 is one millisecond short, yet it still
    // counts as a repeat.
    EXPECT_EQ(faults.onFault(60019, repeats), Action::Quiet);
    EXPECT_EQ(faults.onFault(60020, repeats), Action::Count);
    EXPECT_EQ(repeats, 2u);
}

}  // namespace
}  // namespace kova
