#include "sim/cable_driver/lib/recorded_take.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace kova::sim {
namespace {

// Takes longer than the old two minutes come back whole and in order across the seconds they
// are kept in, up to the half hour; a format change starts over.
TEST(RecordedTakeTest, KeepsEverySampleInOrderAcrossSecondsUpToTheLongestTake) {
    struct Case {
        std::uint32_t rate, channels;
        std::size_t appendSize;  // samples a call
        std::size_t total;       // samples offered
    };
    const std::size_t longest = RecordedTake::kLongestSeconds;
    for (const Case c : {Case{7, 2, 5, 14 * 200}, Case{10, 1, 3, 10 * longest + 100}, Case{4, 2, 64, 8 * longest}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        RecordedTake take;
        take.reset(c.rate, c.channels);
        std::vector<float> offered(c.total);
        std::iota(offered.begin(), offered.end(), 0.0f);
        std::size_t kept = 0;
        for (std::size_t at = 0; at < c.total; at += c.appendSize)
            kept += take.append(offered.data() + at, std::min(c.appendSize, c.total - at));
        const std::size_t limit = static_cast<std::size_t>(c.rate) * c.channels * longest;
        EXPECT_EQ(kept, std::min(c.total, limit));
        EXPECT_EQ(take.size(), kept);
        const std::vector<float> all = take.joined();
        ASSERT_EQ(all.size(), kept);
        EXPECT_TRUE(std::equal(all.begin(), all.end(), offered.begin()));
        take.reset(c.rate * 2, c.channels);
        EXPECT_EQ(take.size(), 0u);
        EXPECT_TRUE(take.joined().empty());
    }
    RecordedTake unformatted;
    const float sample = 1.0f;
    EXPECT_EQ(unformatted.append(&sample, 1), 0u);
}

}  // namespace
}  // namespace kova::sim
