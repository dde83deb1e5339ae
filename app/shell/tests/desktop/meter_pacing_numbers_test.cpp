// Meter frames of ten cables from the fake engine at 30, 60 and 120 Hz, through the real
// view into the "events" page, plain and spending 40 ms per frame: frames per second at the
// page, the share of the engine's frames it saw, their age, and the window program's CPU per
// frame. Written as "[ numbers  ]" lines; nothing here is judged by time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "app/bridge/tests/fake_engine_process.h"
#include "web_view_window_test_fixture.h"

namespace {

using namespace kova::test;

// Measures how regularly and how cheaply meter frames reach the page, one run per pair of engine
// rate and page cost. The frame number arrives as renderXruns in channelUpdate and is paired with
// the cablesActive event after it. Order, loss and delay all come from those pairs. CPU time is
// the difference of two readings around the same window, so the warm-up and the emptying of the
// event list must come first.
class MeterPacingNumbers : public WebViewWindowTest, public ::testing::WithParamInterface<std::pair<int, int>> {
protected:
    // User and system time of the window program's main (message) thread, in ms.
    double messageThreadCpuMs() {
        std::ifstream stat("/proc/" + std::to_string(window->pid()) + "/task/" + std::to_string(window->pid()) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The second field, the program's name, may itself hold spaces or brackets, so parsing
        // starts after the last ')'. Skipping two characters lands on field 3, which is why the
        // loop counts from 3.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoll(field);
            if (i == 15) stime = std::stoll(field);
        }
        // Both fields are in clock ticks: at 100 ticks per second, 7 ticks become 70 ms.
        return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
};

TEST_P(MeterPacingNumbers, TenCables) {
    const auto [hz, frameCostMs] = GetParam();
    FakeEngineProcess engine(world);
    engine.start("", {"--meter-hz", std::to_string(hz), "--meter-cables", "10"});
    start();
    controlEvaluate("__kovaTest.run('events'); __kovaTest.frameCostMs = " + std::to_string(frameCostMs) + "; 0");
    // Warm up, then measure over 5 s.
    ASSERT_TRUE(pumpUntil([&] { return controlEvaluate("__kovaTest.events.length").toString().getIntValue() > 20; }, 30000));
    controlEvaluate("__kovaTest.events = []; 0");
    const double cpuBefore = messageThreadCpuMs();
    // The condition never holds, so this pumps messages for the whole window.
    pumpUntil([] { return false; }, 5000);
    const double cpuMs = messageThreadCpuMs() - cpuBefore;
    const juce::var frames = juce::JSON::parse(controlEvaluate(
        "(() => { const out = []; let seq = null; for (const e of __kovaTest.events) {"
        " if (e.name === 'channelUpdate') seq = e.payload.renderXruns;"
        " if (e.name === 'cablesActive') out.push([seq, e.at, e.payload.cables.length]); }"
        " return JSON.stringify(out); })()").toString());
    ASSERT_TRUE(frames.isArray());
    const auto* list = frames.getArray();
    ASSERT_GT(list->size(), 2);
    std::vector<double> offsets;
    // Starting at 0 with a strict comparison means a repeated number, or a first one below 1, also
    // counts as out of order.
    int previous = 0;
    bool ordered = true;
    for (const auto& frame : *list) {
        const int sequence = static_cast<int>((*frame.getArray())[0]);
        ordered = ordered && sequence > previous;
        previous = sequence;
        EXPECT_EQ(static_cast<int>((*frame.getArray())[2]), 10);
        // Arrival minus the frame's ideal time: at 60 Hz frame 120 is due at 2000 ms. The engine's
        // start is unknown, so only differences between offsets mean anything, and the smallest
        // serves as zero age.
        offsets.push_back(static_cast<double>((*frame.getArray())[1]) - sequence * 1000.0 / hz);
    }
    EXPECT_TRUE(ordered) << "the page saw frames out of order";
    const double base = *std::min_element(offsets.begin(), offsets.end());
    double sum = 0, worst = 0;
    for (double o : offsets) {
        sum += o - base;
        worst = std::max(worst, o - base);
    }
    // The share counts both ends: 151 frames seen between numbers 100 and 400 are 151 of 301,
    // about 50.2%.
    const int first = static_cast<int>((*(*list)[0].getArray())[0]);
    const int last = static_cast<int>((*list->getLast().getArray())[0]);
    const double spanMs = static_cast<double>((*list->getLast().getArray())[1]) - static_cast<double>((*(*list)[0].getArray())[1]);
    std::printf("[ numbers  ] meters %d Hz, page %d ms per frame: %.1f frames/s at the page, %.1f%% of the engine's "
                "frames, age above the quickest mean %.1f ms max %.1f ms, message thread %.3f ms CPU per frame\n",
                hz, frameCostMs, (list->size() - 1) * 1000.0 / std::max(1.0, spanMs),
                100.0 * list->size() / std::max(1, last - first + 1), sum / static_cast<double>(offsets.size()), worst,
                cpuMs / list->size());
    finish();
}

// 40 ms exceeds even the 33.3 ms period of 30 Hz, so the slow page cannot keep up at any of these
// rates.
INSTANTIATE_TEST_SUITE_P(Rates, MeterPacingNumbers,
                         ::testing::Values(std::pair{30, 0}, std::pair{60, 0}, std::pair{120, 0}, std::pair{30, 40},
                                           std::pair{60, 40}, std::pair{120, 40}),
                         [](const auto& rate) {
                             return std::to_string(rate.param.first) + "Hz" + (rate.param.second ? "SlowPage" : "");
                         });

}  // namespace
