// The page's choices and policy reads on one thread while the telemetry thread runs its
// cycles: every request of a cycle that a choice overtook is abandoned, and the pipeline ends
// in the state the last choice and the service agree on.
#include <gtest/gtest.h>

#include <thread>

#include "app/services/tests/pipeline_fixture.h"

namespace {

using kova::test::PipelineTest;

TEST_F(PipelineTest, ChoicesAndPolicyReadsDuringCyclesEndInTheLastChoice) {
    auto pipeline = make();
    std::atomic<bool> done{false};
    std::thread telemetry([&] {
        while (!done.load()) {
            pipeline->step(stop);
            pipeline->recordEvent("session_start", "app");
            nowMs += 1000;
        }
    });
    for (int i = 0; i < 300; ++i) {
        const bool events = i % 3 != 0;
        const bool crashes = i % 2 == 0;
        pipeline->setChoices(events, crashes);
        const juce::var policy = pipeline->policyJson();
        EXPECT_EQ(static_cast<bool>(policy["eventsEnabled"]), events);
        EXPECT_EQ(static_cast<bool>(policy["crashDumpsEnabled"]), crashes);
    }
    ASSERT_TRUE(pipeline->setChoices(true, false));
    done = true;
    telemetry.join();
    nowMs += 300000;  // past any back-off
    steps(*pipeline, 2);
    const juce::var policy = pipeline->policyJson();
    EXPECT_EQ(policy["state"].toString(), "ready");
    EXPECT_TRUE(static_cast<bool>(policy["sharingEnabled"]));
    EXPECT_EQ(static_cast<juce::int64>(policy["consentRevision"]),
              [&] {
                  std::lock_guard<std::mutex> lock(service.records.mutex());
                  return static_cast<juce::int64>(service.records.consent[kova::test::kSubject].revision);
              }());
}

}  // namespace
