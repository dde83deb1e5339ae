// Ten cables play while the preferred device comes and goes, the latency changes and the
// graph is rebuilt, for five minutes of coordinator time (30 s of wall time).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "engine/core/tests/end_to_end_recovery_support.h"
#include "engine/core/tests/engine_test_support.h"
#include "engine/process/manifest/latency_preference.h"
#include "engine/process/manifest/preferred_output.h"

namespace kova::test {
namespace {

using Outcome = Engine::GraphMutationOutcome;

// One millisecond is 10,000 of these units, which is why gaps are divided by 10000 before they are
// printed.
constexpr std::int64_t kSecond = 10000000;  // counter units (100 ns)
#if defined(KOVA_SANITIZED)
// A park that rebuilds the ten-cable graph takes several times longer in these builds.
constexpr std::int64_t kLongestParkGap = 2 * kSecond;
#else
// 5,000,000 units, or 500 ms. The final check is a strict less-than, so a gap of exactly this
// length already fails.
constexpr std::int64_t kLongestParkGap = kSecond / 2;
#endif

// A stretch during which the speakers were plugged in. `to` stays 0 while the stretch is still
// open; an unplug or the end of the run fills it in.
struct Interval {
    std::int64_t from = 0;
    std::int64_t to = 0;
};

// The longest stretch inside [from, to] without a sounding chunk on `id`.
std::int64_t longestGap(const std::vector<as::PlayedChunk>& played, std::int64_t from, std::int64_t to) {
    // Starting at `from` makes silence before the first sounding chunk count as a gap. With a
    // window of 0 to 100 and sound at 30 and 90, the gaps are 30, 60 and 10, so the result is 60;
    // with no sound at all it is the whole window.
    std::int64_t last = from;
    std::int64_t longest = 0;
    for (const as::PlayedChunk& chunk : played) {
        const auto at = static_cast<std::int64_t>(chunk.time100ns);
        if (at < from || at > to) continue;
        // One sample beyond 0.001 either way is enough. A chunk of near silence does not move
        // `last`, so the gap keeps growing across it even though the device was being fed.
        const bool sound = std::any_of(chunk.samples.begin(), chunk.samples.end(), [](float v) { return v > 1e-3f || v < -1e-3f; });
        if (!sound) continue;
        longest = std::max(longest, at - last);
        last = at;
    }
    return std::max(longest, to - last);
}

class EndToEndSoakTest : public RecoveryWorld {};

TEST_F(EndToEndSoakTest, DevicesLatencyAndGraphChurnWithTenCablesPlaying) {
    addDevice(kE2eSpeakers, u"Speakers");
    addDevice(kE2eHeadset, u"Headset");
    // The default device is deliberately not the preferred one: if the engine fell back to the
    // default while the speakers were away, the headset would have played audio and the check
    // after the run would fail.
    makeDefault(kE2eHeadset);
    ASSERT_TRUE(savePreferredOutput(kE2eSpeakers, u"Speakers (E2E Audio)"));
    OutputCapture log;
    startPlaying(10, -20.0f);
    Engine::Impl& s = *engine->impl();

    // A fixed seed repeats the same sequence of draws in every run; how many of them are used
    // still depends on timing.
    std::mt19937 random(20261217);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    const std::uint32_t latencies[] = {0, 10, 20, 32, 48};
    // This and `lastAdaptive` are what the final checks expect if no latency step is ever drawn,
    // so they have to match the settings the engine starts with.
    std::uint32_t lastLatency = 0;
    bool lastAdaptive = true;
    // The speakers are plugged in at the start, so the list opens with one unfinished interval,
    // and back() is the open one whenever `plugged` is true.
    std::vector<Interval> present{{counter100ns(), 0}};
    bool plugged = true;
    std::uint32_t effects[kCables] = {};
    int mutations = 0;
    int notCommitted = 0;
    int resyncs = 0;

    const std::int64_t end = counter100ns() + 30 * kSecond;
    while (counter100ns() < end) {
        switch (pick(5)) {
            case 0:
                if (plugged) {
                    // The interval is closed before the unplug and, on the way back, opened after
                    // the device is active again. Silence caused by the absence itself therefore
                    // stays outside the measured stretches.
                    present.back().to = counter100ns();
                    ASSERT_TRUE(as::setDeviceState(kE2eSpeakers, p::DEVICE_STATE_UNPLUGGED));
                } else {
                    ASSERT_TRUE(as::setDeviceState(kE2eSpeakers, p::DEVICE_STATE_ACTIVE));
                    present.push_back({counter100ns(), 0});
                }
                plugged = !plugged;
                break;
            case 1:
                lastLatency = latencies[pick(5)];
                lastAdaptive = pick(2) == 0;
                ASSERT_TRUE(engine->setAudioLatency(lastLatency, lastAdaptive));
                break;
            case 2: {
                const std::uint32_t c = pick(kCables);
                // A cable without effects gets an addition without drawing the second number, so a
                // removal is chosen only where an earlier step added something.
                const bool add = effects[c] == 0 || pick(2) == 0;
                const Outcome outcome = engine->applyGraphMutation([&] {
                    // The chain is created on first use, inside the mutation, so that the change
                    // to s.chains also goes through applyGraphMutation.
                    PluginChain& chain = *(s.chains[c] ? s.chains[c] : s.chains[c] = std::make_unique<PluginChain>(c));
                    if (add) {
                        chain.appendPlugin(std::make_unique<GainEffect>(1.0f, static_cast<std::int32_t>(pick(64))), "");
                    } else if (!chain.slots.empty()) {
                        chain.slots.pop_back();
                    }
                });
                if (add) ++effects[c];
                else if (effects[c] > 0) --effects[c];
                ++mutations;
                if (outcome == Outcome::NotCommitted) ++notCommitted;
                break;
            }
            // Levels run from -20 to -29 dB. No step turns a cable off, so silence on the speakers
            // cannot be blamed on the sends.
            case 3: ASSERT_TRUE(engine->setSend(pick(kCables), "bus-0", -20.0f - static_cast<float>(pick(10)), false, false)); break;
            default:
                if (engine->resyncMonitor()) ++resyncs;
                break;
        }
        p::Sleep(100 + pick(400));
    }
    // The run may end unplugged. Plugging in again gives the wait below a device to hear and
    // leaves an open interval to close.
    if (!plugged) {
        ASSERT_TRUE(as::setDeviceState(kE2eSpeakers, p::DEVICE_STATE_ACTIVE));
        present.push_back({counter100ns(), 0});
    }
    const std::int64_t settled = counter100ns();
    const bool playing = waitForSound(kE2eSpeakers, settled);
    present.back().to = counter100ns();
    // The report and output state are read while the engine still runs, and the log is taken after
    // the stop so that it includes the shutdown lines. The assertions wait until then too, because
    // a failed ASSERT leaves the test at once.
    const AudioLatencyReport report = engine->getAudioLatency();
    const bool onSpeakers = s.outputActive.load() && s.output->deviceId() == kE2eSpeakers;
    stopEngine(engine->impl());
    const std::string out = log.out();

    ASSERT_TRUE(playing) << "no audio once the preferred device is back for good";
    EXPECT_TRUE(onSpeakers);
    EXPECT_EQ(notCommitted, 0) << "a park was refused with the audio thread alive";
    EXPECT_GT(mutations, 0);
    EXPECT_TRUE(as::playedAudio(kE2eHeadset).empty()) << "the strict binding opened another device";

    // No setting was lost.
    EXPECT_EQ(report.targetMs, lastLatency);
    EXPECT_EQ(report.adaptive, lastAdaptive);
    const LatencyPreference saved = loadLatencyPreference();
    EXPECT_EQ(saved.targetMs, lastLatency);
    EXPECT_EQ(saved.adaptive, lastAdaptive);
    EXPECT_EQ(loadPreferredOutput().output.deviceId, kE2eSpeakers);

    // The counters agree with the log.
    EXPECT_EQ(static_cast<std::size_t>(report.resyncEvents), OutputCapture::count(out, "[SHM] monitor resync"));
    // Only a lower bound: `resyncs` counts the successful requests made by this test, and the
    // engine's total may include others.
    EXPECT_GE(report.resyncEvents, static_cast<std::uint64_t>(resyncs));
    // Every recovery answers a recovery pass (a latency reopen may bring a returned device
    // back before the coordinator does).
    EXPECT_LE(OutputCapture::count(out, "[Coord] WASAPI recovered: "), OutputCapture::count(out, "[Coord] Recovering WASAPI endpoint"));
    // Without this the comparison above would also hold as 0 <= 0, in a run where nothing was ever
    // recovered.
    EXPECT_GT(OutputCapture::count(out, "[Coord] WASAPI recovered: "), 0u);

    // While the device is present, audio is continuous apart from the park fades and the
    // reopens (the first second after a replug is the coordinator's poll and the open).
    const std::vector<as::PlayedChunk> played = as::playedAudio(kE2eSpeakers);
    std::int64_t worst = 0;
    for (const Interval& interval : present) {
        const std::int64_t from = interval.from + kSecond;
        // After the skipped first second, at least one more must remain. An interval of 1.5 s
        // leaves 0.5 s and is not judged; one of 3 s is judged over its last 2 s.
        if (interval.to - from < kSecond) continue;
        worst = std::max(worst, longestGap(played, from, interval.to));
    }
    EXPECT_LT(worst, kLongestParkGap) << "longest gap " << worst / 10000 << " ms";
    std::printf("soak: %zu present intervals, %d mutations, longest gap %lld ms\n", present.size(), mutations,
                static_cast<long long>(worst / 10000));
}

}  // namespace
}  // namespace kova::test
