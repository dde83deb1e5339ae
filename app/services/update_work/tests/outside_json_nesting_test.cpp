// The update client's readers of outside JSON (the helper's outcome record, the service's
// answer) against documents nested past the bound: each is refused as text that is not
// JSON, and one at the bound is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/services/update_work/apply_outcome.h"
#include "app/services/update_work/update_check_answer.h"
#include "tests/support/deep_json.h"

namespace {

TEST(OutsideJsonNesting, ApplyOutcomeRecord) {
    const std::string valid = R"({"components":{}})";
    for (const auto& row : kova::test::pastTheBound(valid))
        EXPECT_TRUE(parseApplyOutcome(row.text).isVoid()) << row.what;
    EXPECT_NE(parseApplyOutcome(kova::test::atDepth(valid, kova::test::kBound, true)).getDynamicObject(), nullptr);
}

TEST(OutsideJsonNesting, UpdateCheckAnswer) {
    const std::string valid = R"({"updates":[]})";
    auto* object = new juce::DynamicObject();
    object->setProperty("channel", "stable");
    object->setProperty("app", "1.0.0.0");
    object->setProperty("engine", "1.0.0.0");
    const juce::var installed(object);
    const HoldBack never = [](const juce::String&, const juce::String&) { return false; };
    const auto judge = [&](const std::string& text) {
        return judgeUpdateCheckAnswer(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())), installed, never);
    };
    for (const auto& row : kova::test::pastTheBound(valid))
        EXPECT_EQ(judge(row.text).verdict, UpdateAnswer::invalid) << row.what;
    EXPECT_EQ(judge(kova::test::atDepth(valid, kova::test::kBound, false)).verdict, UpdateAnswer::accepted);
}

}  // namespace
