// What a listener hears when a cable's chain changes while a steady tone plays through it: a
// stereo tone (997 Hz left, 1499 Hz right, -6 dBFS) into cable 0, one chain request at a random
// moment, and the cable's recording side and the speaker recorded and judged for steps, gaps,
// dips and swells.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "chain_pipe_fixture.h"
#include "engine/core/workers/render_thread.h"
#include "handler_test_support.h"
#include "kova/platform/text.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/pitch_track.h"
#include "tests/support/take_continuity.h"
#include "tests/support/wav_tone_level.h"

namespace kova::test {
namespace {

constexpr double kToneHz[2] = {997.0, 1499.0};
constexpr double kTone = 0.5;
constexpr double kLowered = 0.05;  // the tone through an equaliser's output gain of -20 dB

#if defined(KOVA_SANITIZED)
constexpr bool kJudgeContinuity = false;  // sanitizer builds cannot keep real time
#else
constexpr bool kJudgeContinuity = true;
#endif

struct ChainChange {
    const char* name;
    std::vector<std::string> setup;  // the chain as the tone finds it
    std::string change;              // sent while the tone plays
    double before;                   // the tone's peak before and after the change
    double after;
    bool levelsKnown;  // noise reduction's own level on a tone is its own business
    // The latency the change adds: a chain that runs later carries on where the bridge faded
    // out, and the listener hears that difference once, as silence.
    double addedMs = 0.0;
    // How late the chain the tone finds lets it through: the change waits that much longer.
    int lateMs = 0;
};

const std::string kLowerEq = R"({"cmd":"setPluginParams","cable":0,"slotId":%SLOT%,"instanceId":"eq-a","params":[)"
                             R"({"paramId":"output_gain","value":-20}]})";

std::string withSlot(std::string text, int slot) {
    const std::string key = "%SLOT%";
    text.replace(text.find(key), key.size(), std::to_string(slot));
    return text;
}

std::vector<ChainChange> chainChanges() {
    const std::string addNr = R"({"cmd":"addPlugin","cable":0,"typeId":"noise_reduction","instanceId":"nr-a"})";
    const std::string addVoice = R"({"cmd":"addPlugin","cable":0,"typeId":"voice_changer","instanceId":"vc-a"})";
    // A voice preset: the voice-model backend, 600 ms late (without a model it passes the voice).
    const std::string voicePreset = R"({"cmd":"loadPluginPreset","cable":0,"slotId":1,"instanceId":"vc-a","presetIndex":11})";
    const std::string addLimiter = R"({"cmd":"addPlugin","cable":0,"typeId":"limiter","instanceId":"lim-a"})";
    const std::string addEq = R"({"cmd":"addPlugin","cable":0,"typeId":"eq","instanceId":"eq-a"})";
    return {
        {"NoiseReductionAdded", {}, addNr, kTone, kTone, false, 30.0},
        {"NoiseReductionEnabled",
         {addNr, R"({"cmd":"setPluginEnabled","cable":0,"slotId":1,"instanceId":"nr-a","enabled":false})"},
         R"({"cmd":"setPluginEnabled","cable":0,"slotId":1,"instanceId":"nr-a","enabled":true})", kTone, kTone, false,
         30.0},
        {"LimiterAdded", {}, addLimiter, kTone, kTone, true, 2.5},
        {"LimiterRemoved", {addLimiter}, R"({"cmd":"removePlugin","cable":0,"slotId":1,"instanceId":"lim-a"})", kTone,
         kTone, true},
        {"LimiterLookaheadChanged", {addLimiter},
         R"({"cmd":"setPluginParams","cable":0,"slotId":1,"instanceId":"lim-a","params":[{"paramId":"lookahead","value":2.5}]})",
         kTone, kTone, true, 1.0},
        {"LoweringEqRemoved", {addEq, withSlot(kLowerEq, 1)},
         R"({"cmd":"removePlugin","cable":0,"slotId":1,"instanceId":"eq-a"})", kLowered, kTone, true},
        {"LoweringEqMovedAheadOfALimiter", {addLimiter, addEq, withSlot(kLowerEq, 2)},
         R"({"cmd":"movePlugin","cable":0,"slotId":2,"instanceId":"eq-a","position":0})", kLowered, kLowered, true},
        {"VoicePresetLoaded", {addVoice}, voicePreset, kTone, kTone, true, 600.0},
        {"VoiceChangerRemoved", {addVoice, voicePreset}, R"({"cmd":"removePlugin","cable":0,"slotId":1,"instanceId":"vc-a"})",
         kTone, kTone, true, 0.0, 600},
    };
}

// Where a take's pitch leaves its tone by more than 0.5 % in a 10 ms block: the first and last
// such block, and how many blocks had a pitch.
struct OffPitch {
    std::size_t blocks = 0;
    std::size_t judged = 0;
    std::size_t firstOff = 0, lastOff = 0;  // frames from the judged span's start; equal: none
    double worst = 0.0;
    double spanMs(std::uint32_t rate) const {
        return blocks == 0 ? 0.0 : 1000.0 * static_cast<double>(lastOff - firstOff) / rate;
    }
    std::string text(std::uint32_t rate) const {
        char line[160];
        std::snprintf(line, sizeof line, "%zu of %zu blocks off, worst %.2f %%, from %.0f to %.0f ms", blocks, judged,
                      worst * 100.0, 1000.0 * static_cast<double>(firstOff) / rate, 1000.0 * static_cast<double>(lastOff) / rate);
        return line;
    }
};

OffPitch offPitchSpan(const Take& take, std::size_t from, std::size_t to, std::uint32_t channel, double hz) {
    OffPitch off;
    const std::size_t block = take.rate / 100;
    for (const PitchBlock& b : pitchTrack(take.samples, take.channels, channel, take.rate, from, to, block)) {
        // A silence is judged as a gap; the sound on either side of it in that block counts
        // with the blocks around it.
        if (b.hz <= 0.0 || b.pause) continue;
        ++off.judged;
        const double share = std::fabs(b.hz / hz - 1.0);
        if (share <= 0.005) continue;
        off.worst = std::max(off.worst, share);
        if (off.blocks == 0) off.firstOff = b.from - from;
        off.lastOff = b.from - from + block;
        ++off.blocks;
    }
    return off;
}

// The tone into cable 0, which plays on bus 0 (and the speaker when `monitor`).
class ToneChangeTest : public ChainPipeTest {
protected:
    std::string writeTone() {
        const std::string path = world.root() + "/tone.wav";
        const sim::WavAudio wav = leftRightSines(4.0, kToneHz[0], kToneHz[1], kTone);
        std::string error;
        EXPECT_TRUE(sim::writeWavFile(path, wav, true, error)) << error;
        return path;
    }
    void playOnBusZero(bool monitor) {
        ASSERT_EQ(call(R"({"cmd":"setMute","cable":0,"mute":false})"), kOkReply);
        ASSERT_EQ(call(R"({"cmd":"setSend","cable":0,"busId":"bus-0","gainDb":0,"muted":false})"), kOkReply);
        if (monitor) { ASSERT_EQ(call(R"({"cmd":"setMonitorBus","busId":"bus-0"})").rfind("{\"ok\":true", 0), 0u); }
    }
    // A second render device that bus 0 then plays on.
    void bindBusZeroToDevice(const char16_t* id, const std::string& idText, std::vector<platform::BYTE> format = {}) {
        platform::audio_service::DeviceDeclaration device;
        device.id = id;
        device.deviceDesc = u"Headphones";
        device.interfaceName = u"Chain Audio";
        device.mixFormat = std::move(format);
        ASSERT_TRUE(platform::audio_service::addDevice(device));
        const std::string bind = call(R"({"cmd":"setBusOutputDevice","busId":"bus-0","deviceId":")" + idText + "\"}");
        ASSERT_EQ(bind.rfind("{\"ok\":true", 0), 0u) << bind;
    }
    int randomMs(int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); }
    // Cable 0's recording side recorded from a moment before the tone, the speaker from its start.
    void startTone(const std::string& tone) {
        driverCommand("capture-start 0 record=" + recordedPath());
        platform::Sleep(200);
        platform::audio_service::clearPlayedAudio(kSpeakers);
        driverCommand("render-start 0 source=wav:" + tone);
    }
    // Stops the tone and the recording; what the recording side gave.
    Take stopTone() {
        driverCommand("render-stop 0");
        driverCommand("capture-stop 0");
        sim::WavAudio wav;
        std::string error;
        EXPECT_TRUE(sim::readWavFile(recordedPath(), wav, error)) << error;
        return takeOf(wav);
    }
    std::string recordedPath() const { return world.root() + "/recorded.wav"; }

    std::mt19937 random{std::random_device{}()};
};

class EndToEndChainChangeTest : public ToneChangeTest, public ::testing::WithParamInterface<ChainChange> {};

TEST_P(EndToEndChainChangeTest, TheToneCrossesTheChangeWithoutAGapAStepOrADip) {
    const ChainChange& c = GetParam();
    const std::string tone = writeTone();
    playOnBusZero(true);
    for (const std::string& request : c.setup) ASSERT_EQ(call(request).rfind("{\"ok\":true", 0), 0u) << request;

    const int at = randomMs(700, 1300) + c.lateMs;
    startTone(tone);
    platform::Sleep(static_cast<platform::DWORD>(at));
    const std::string reply = call(c.change);
    EXPECT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << reply;
    // Time for the slowest crossing (noise reduction's latency glide) and a steady stretch after.
    platform::Sleep(1100);
    const Take cable = stopTone();
    const Take speaker = playedTake(kSpeakers);
    stopEngine(engine->impl());
    const double quieter = std::min(c.before, c.after);
    const double louder = std::max(c.before, c.after);
    std::size_t first = 0, last = 0;
    // Noise reduction learns a steady tone as noise and lowers it: the span is where anything plays.
    ASSERT_TRUE(toneSpan(cable, static_cast<float>(quieter / 10), first, last)) << "no tone on the recording side";
    // From a while after the tone starts to a little before it stops, the change in between.
    const TakeContinuity recording = judgeTake(cable, first + cable.rate / 5, last - cable.rate / 10, kToneHz, quieter, louder);
    std::size_t speakerFirst = 0, speakerLast = 0;
    ASSERT_TRUE(toneSpan(speaker, static_cast<float>(quieter / 10), speakerFirst, speakerLast)) << "no tone on the speaker";
    const TakeContinuity played = judgeTake(speaker, speakerFirst + speaker.rate / 5, speakerLast - speaker.rate / 10,
                                            kToneHz, quieter, louder);
    std::printf("[ %s at %d ms, tone from %.0f ms ] recording side: %s\n", c.name, at, 1000.0 * static_cast<double>(first) / cable.rate,
                recording.text(cable.rate).c_str());
    std::printf("[ %s at %d ms ] speaker: %s\n", c.name, at, played.text(speaker.rate).c_str());
    ASSERT_GT(recording.analysedFrames, cable.rate) << "the take is too short to judge";

    // The pitch of every 10 ms block, on both sides and channels: only the one crossing of an
    // earlier chain (at most 20 ms, so at most three blocks) may move it.
    const auto pitchOf = [&](const Take& take, std::size_t from, std::size_t to, std::uint32_t channel) {
        return offPitchSpan(take, from, to, channel, kToneHz[channel]);
    };
    OffPitch pitch[2][2];
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
        pitch[0][ch] = pitchOf(cable, first + cable.rate / 5, last - cable.rate / 10, ch);
        pitch[1][ch] = pitchOf(speaker, speakerFirst + speaker.rate / 5, speakerLast - speaker.rate / 10, ch);
        std::printf("[ %s ] channel %u pitch: recording side %s; speaker %s\n", c.name, ch,
                    pitch[0][ch].text(cable.rate).c_str(), pitch[1][ch].text(speaker.rate).c_str());
    }

    if (!kJudgeContinuity) return;
    // A crossfade between two tones of different levels moves the second difference a little
    // past the louder tone's own; a cut or a jump is many times it.
    EXPECT_LT(recording.largestStep, 1.5) << "a step on the recording side";
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
        EXPECT_LE(pitch[0][ch].spanMs(cable.rate), 30.0) << "a bent pitch on the recording side, channel " << ch;
        EXPECT_LE(pitch[1][ch].spanMs(speaker.rate), 30.0) << "a bent pitch on the speaker, channel " << ch;
        EXPECT_GT(pitch[0][ch].judged, 50u);
    }
    // Both tones pass zero together now and then: a frame or two is no gap. A later chain's
    // difference is heard once as silence, no longer.
    EXPECT_LT(recording.gapMs(cable.rate), c.addedMs + (c.addedMs > 0.0 ? 1.0 : 0.1)) << "silence on the recording side";
    if (c.addedMs > 0.0) {
        EXPECT_GT(recording.gapMs(cable.rate), c.addedMs * 0.8) << "the difference is not heard as silence";
    }
    if (c.levelsKnown) {
        // Around a silence the fades are its edges: the levels are judged on either side of them.
        const std::size_t judgedFrom = first + cable.rate / 5;
        const std::size_t gapEnd = judgedFrom + recording.gapAt;
        const std::size_t edge = cable.rate / 80;
        std::vector<TakeContinuity> spans;
        if (c.addedMs > 0.0) {
            spans.push_back(judgeTake(cable, judgedFrom, gapEnd - recording.longestGapFrames - edge, kToneHz, quieter, louder));
            spans.push_back(judgeTake(cable, gapEnd + edge, last - cable.rate / 10, kToneHz, quieter, louder));
        } else {
            spans.push_back(recording);
        }
        for (const TakeContinuity& span : spans) {
            EXPECT_GT(span.quietestPeak, 0.8) << "a dip on the recording side: " << span.text(cable.rate);
            EXPECT_LT(span.loudestPeak, 1.1) << "a swell on the recording side";
        }
    }
    // The speaker's own fade around the park is clean but silent for a moment: no step.
    EXPECT_LT(played.largestStep, 2.0) << "a step on the speaker";
}

// With bus 0 on a device of its own, the render thread runs passes without frames between the
// stream's blocks; a park for another cable's edit must still fade the speaker out, not cut it.
TEST_F(ToneChangeTest, AnEditElsewhereFadesTheSpeakerAndTheBusDeviceInsteadOfCuttingThem) {
    constexpr const char16_t* kBusDevice = u"{0.0.0.00000000}.{chain-bus-device}";
    const std::string tone = writeTone();
    playOnBusZero(true);
    bindBusZeroToDevice(kBusDevice, "{0.0.0.00000000}.{chain-bus-device}");

    platform::audio_service::clearPlayedAudio(kSpeakers);
    platform::audio_service::clearPlayedAudio(kBusDevice);
    driverCommand("render-start 0 source=wav:" + tone);
    std::vector<int> moments;
    platform::Sleep(600);
    for (int edit = 0; edit < 3; ++edit) {
        const int at = randomMs(150, 400);
        moments.push_back(at);
        platform::Sleep(static_cast<platform::DWORD>(at));
        const std::string request = edit % 2 == 0
                                        ? R"({"cmd":"addPlugin","cable":1,"typeId":"eq","instanceId":"eq-b"})"
                                        : R"({"cmd":"removePlugin","cable":1,"slotId":)" + std::to_string(edit / 2 + 1) +
                                              R"(,"instanceId":"eq-b"})";
        const std::string reply = call(request);
        EXPECT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << request << ": " << reply;
    }
    platform::Sleep(500);
    driverCommand("render-stop 0");
    const Take speaker = playedTake(kSpeakers);
    const Take bus = playedTake(kBusDevice);
    stopEngine(engine->impl());

    for (const auto& [name, take] : {std::pair<const char*, const Take*>{"speaker", &speaker}, {"bus device", &bus}}) {
        std::size_t first = 0, last = 0;
        ASSERT_TRUE(toneSpan(*take, static_cast<float>(kTone / 10), first, last)) << "no tone on the " << name;
        const TakeContinuity judged = judgeTake(*take, first + take->rate / 5, last - take->rate / 10, kToneHz, kTone, kTone);
        std::printf("[ three edits on cable 1 at %d, %d, %d ms apart ] %s: %s\n", moments[0], moments[1], moments[2], name,
                    judged.text(take->rate).c_str());
        ASSERT_GT(judged.analysedFrames, take->rate / 2) << name;
        // The park's own fade is silent for a moment on the speaker; it must not step into it.
        if (kJudgeContinuity) { EXPECT_LT(judged.largestStep, 2.0) << "a cut on the " << name; }
    }
}

// Ten changes of every kind within one second, on cable 1 where nothing plays (and one monitor
// resync): the speaker, which plays cable 0's tone, dips for each as briefly as the park lasts,
// faded on both sides, and the bus device fades as before.
// Judged for silences in time: it runs with the real-time suites, apart from the parallel run.
class EndToEndSpeakerSilenceTest : public ToneChangeTest {};

TEST_F(EndToEndSpeakerSilenceTest, TenChangesElsewhereInASecondSilenceTheSpeakerNoLongerThanTheirParks) {
    constexpr const char16_t* kBusDevice = u"{0.0.0.00000000}.{chain-ten-device}";
    const std::string tone = writeTone();
    playOnBusZero(true);
    bindBusZeroToDevice(kBusDevice, "{0.0.0.00000000}.{chain-ten-device}");
    const std::vector<std::string> changes = {
        R"({"cmd":"addPlugin","cable":1,"typeId":"eq","instanceId":"eq-b"})",
        R"({"cmd":"addPlugin","cable":1,"typeId":"limiter","instanceId":"lim-b"})",
        R"({"cmd":"movePlugin","cable":1,"slotId":2,"instanceId":"lim-b","position":0})",
        R"({"cmd":"setPluginEnabled","cable":1,"slotId":1,"instanceId":"eq-b","enabled":false})",
        R"({"cmd":"setPluginEnabled","cable":1,"slotId":1,"instanceId":"eq-b","enabled":true})",
        R"({"cmd":"setPluginParams","cable":1,"slotId":2,"instanceId":"lim-b","params":[{"paramId":"lookahead","value":2.5}]})",
        R"({"cmd":"resyncMonitor"})",
        R"({"cmd":"restoreChain","cable":1,"plugins":[{"typeId":"gate","instanceId":"g-b"}]})",
        R"({"cmd":"restoreChain","cable":1,"plugins":[{"typeId":"eq","instanceId":"eq-c"},{"typeId":"limiter","instanceId":"lim-c"}]})",
        R"({"cmd":"restoreChain","cable":1,"plugins":[]})",
    };

    platform::audio_service::clearPlayedAudio(kSpeakers);
    platform::audio_service::clearPlayedAudio(kBusDevice);
    driverCommand("render-start 0 source=wav:" + tone);
    platform::Sleep(static_cast<platform::DWORD>(randomMs(600, 800)));
    const std::uint64_t begun = platform::GetTickCount64();
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const std::uint64_t due = begun + 100u * i;
        const std::uint64_t now = platform::GetTickCount64();
        if (due > now) platform::Sleep(static_cast<platform::DWORD>(due - now));
        const std::string reply = call(changes[i]);
        EXPECT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << changes[i] << ": " << reply;
    }
    const std::uint64_t took = platform::GetTickCount64() - begun;
    platform::Sleep(500);
    driverCommand("render-stop 0");
    const Take speaker = playedTake(kSpeakers);
    const Take bus = playedTake(kBusDevice);
    stopEngine(engine->impl());

    for (const auto& [name, take] : {std::pair<const char*, const Take*>{"speaker", &speaker}, {"bus device", &bus}}) {
        std::size_t first = 0, last = 0;
        ASSERT_TRUE(toneSpan(*take, static_cast<float>(kTone / 10), first, last)) << "no tone on the " << name;
        const std::size_t from = first + take->rate / 5, to = last - take->rate / 10;
        const TakeContinuity judged = judgeTake(*take, from, to, kToneHz, kTone, kTone);
        const TakeSilences silences = judgeSilences(*take, from, to, kTone);
        std::printf("[ ten changes on cable 1 in %llu ms ] %s: %s; %s\n", static_cast<unsigned long long>(took), name,
                    judged.text(take->rate).c_str(), silences.text(take->rate).c_str());
        ASSERT_GT(judged.analysedFrames, take->rate) << name;
        if (!kJudgeContinuity) continue;
        EXPECT_LT(judged.largestStep, 2.0) << "a cut on the " << name;
        // A 5 ms fade's last step is under a hundredth of the tone; a cut is most of it.
        EXPECT_LT(silences.edge, 0.01) << "a silence that is not faded into or out of on the " << name;
        if (take != &speaker) continue;
        EXPECT_LE(silences.longestFrames, speaker.rate / 200) << "a change silenced the speaker over 5 ms";
        EXPECT_LE(silences.worstSecondFrames, speaker.rate * 60 / 1000) << "the speaker was silent over 60 ms in one second";
    }
}

// A new latency target replaces the speaker's stream: what the device had queued when the fade
// began plays out to the fade's end before the old stream stops, the new one starts with what
// was rendered meanwhile, and cable 0's recording side, which the change does not concern,
// plays on without a gap or a step while the device drains.
TEST_F(ToneChangeTest, ALatencyChangeFadesTheSpeakerOutBeforeItsStreamCloses) {
    const std::string tone = writeTone();
    playOnBusZero(true);
    startTone(tone);
    platform::Sleep(600);
    std::vector<int> moments;
    for (const int ms : {60, 30, 20}) {
        const int at = randomMs(200, 500);
        moments.push_back(at);
        platform::Sleep(static_cast<platform::DWORD>(at));
        const std::string reply = call(R"({"cmd":"setAudioLatency","targetMs":)" + std::to_string(ms) + R"(,"adaptive":false})");
        EXPECT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << reply;
    }
    platform::Sleep(600);
    // Periods the device played short once the tone played whole periods (each old stream's
    // last one may be).
    std::size_t shortPeriods = 0;
    {
        bool playing = false;
        for (const auto& chunk : platform::audio_service::playedAudio(kSpeakers)) {
            if (playing && chunk.underrun) ++shortPeriods;
            bool sounds = false;
            for (float v : chunk.samples) sounds = sounds || std::fabs(v) > static_cast<float>(kTone / 10);
            if (sounds && !chunk.underrun) playing = true;
        }
    }
    const Take cable = stopTone();
    const Take speaker = playedTakeWithPauses(kSpeakers);
    stopEngine(engine->impl());

    std::size_t first = 0, last = 0;
    ASSERT_TRUE(toneSpan(speaker, static_cast<float>(kTone / 10), first, last)) << "no tone on the speaker";
    const TakeContinuity judged = judgeTake(speaker, first + speaker.rate / 5, last - speaker.rate / 10, kToneHz, kTone, kTone);
    const TakeSilences silences = judgeSilences(speaker, first + speaker.rate / 5, last - speaker.rate / 10, kTone);
    std::printf("[ latency changes %d, %d, %d ms apart ] speaker: %s; %s; %zu periods short\n", moments[0], moments[1],
                moments[2], judged.text(speaker.rate).c_str(), silences.text(speaker.rate).c_str(), shortPeriods);
    ASSERT_TRUE(toneSpan(cable, static_cast<float>(kTone / 10), first, last)) << "no tone on the recording side";
    const TakeContinuity recording = judgeTake(cable, first + cable.rate / 5, last - cable.rate / 10, kToneHz, kTone, kTone);
    std::printf("[ latency changes ] recording side: %s\n", recording.text(cable.rate).c_str());
    ASSERT_GT(judged.analysedFrames, speaker.rate / 2);
    ASSERT_GT(recording.analysedFrames, cable.rate);
    if (!kJudgeContinuity) return;
    EXPECT_LT(judged.largestStep, 2.0) << "the speaker is cut";
    // The old stream plays out its fade to the end of its last period, the streams are swapped,
    // and the new one starts with what was rendered meanwhile: the silence is the rest of the
    // old stream's last period and the swap.
    EXPECT_LE(silences.longestFrames, speaker.rate * 30 / 1000) << "a latency change silenced the speaker over 30 ms";
    // The new stream's cushion holds: it does not run dry after the change.
    EXPECT_LE(shortPeriods, moments.size()) << "the speaker ran dry after a latency change";
    EXPECT_LT(silences.edge, 0.01) << "a silence that is not faded into or out of on the speaker";
    EXPECT_LT(recording.largestStep, 1.5) << "a step on the recording side";
    EXPECT_LT(recording.gapMs(cable.rate), 0.1) << "silence on the recording side";
    EXPECT_GT(recording.quietestPeak, 0.8) << "a dip on the recording side";
}

// The speaker moved to another device and back while the tone plays: each device's stream
// fades out what it had queued before it stops, the other's fades in, and cable 0's recording
// side plays on without a gap or a step.
TEST_F(ToneChangeTest, AnOutputSwitchFadesEachDeviceOutAndLeavesTheRecordingSideWhole) {
    constexpr const char16_t* kHeadphones = u"{0.0.0.00000000}.{switch-headphones}";
    platform::audio_service::DeviceDeclaration device;
    device.id = kHeadphones;
    device.deviceDesc = u"Headphones";
    device.interfaceName = u"Chain Audio";
    ASSERT_TRUE(platform::audio_service::addDevice(device));
    const std::string tone = writeTone();
    playOnBusZero(true);
    platform::audio_service::clearPlayedAudio(kHeadphones);
    startTone(tone);
    platform::Sleep(600);
    std::vector<int> moments;
    for (const char16_t* to : {kHeadphones, kSpeakers}) {
        const int at = randomMs(300, 600);
        moments.push_back(at);
        platform::Sleep(static_cast<platform::DWORD>(at));
        const std::string reply = call(R"({"cmd":"selectDevice","deviceId":")" + platform::narrow(to) + "\"}");
        EXPECT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << reply;
    }
    platform::Sleep(600);
    const Take cable = stopTone();
    const Take speaker = playedTake(kSpeakers);
    const Take headphones = playedTake(kHeadphones);
    stopEngine(engine->impl());

    std::size_t first = 0, last = 0;
    ASSERT_TRUE(toneSpan(cable, static_cast<float>(kTone / 10), first, last)) << "no tone on the recording side";
    const TakeContinuity recording = judgeTake(cable, first + cable.rate / 5, last - cable.rate / 10, kToneHz, kTone, kTone);
    std::printf("[ output switches %d, %d ms apart ] recording side: %s\n", moments[0], moments[1],
                recording.text(cable.rate).c_str());
    // Each device's take, from its tone's start to the silence after its end: a fade in and a
    // fade out, no step.
    double largest = 0.0;
    for (const auto& [name, take] : {std::pair<const char*, const Take*>{"speaker", &speaker}, {"headphones", &headphones}}) {
        ASSERT_TRUE(toneSpan(*take, static_cast<float>(kTone / 10), first, last)) << "no tone on the " << name;
        const TakeContinuity judged = judgeTake(*take, first > take->rate / 50 ? first - take->rate / 50 : 0,
                                                last + take->rate / 50, kToneHz, kTone, kTone);
        std::printf("[ output switches ] %s: %s\n", name, judged.text(take->rate).c_str());
        largest = std::max(largest, judged.largestStep);
    }
    ASSERT_GT(recording.analysedFrames, cable.rate);
    if (!kJudgeContinuity) return;
    EXPECT_LT(largest, 2.0) << "a device is cut";
    EXPECT_LT(recording.largestStep, 1.5) << "a step on the recording side";
    EXPECT_LT(recording.gapMs(cable.rate), 0.1) << "silence on the recording side";
}

// The render thread held up for 80 ms while the tone plays: the speaker's device runs dry and
// plays periods short, and the render statistics count what the listener heard. Which counter
// takes it depends on where the pass after the stall falls: a render that finds the queue empty
// on schedule is a starve, one that comes too late for the device a late wake, and the stalled
// pass itself a callback overrun.
TEST_F(ToneChangeTest, AStalledRenderThatLeavesTheSpeakerShortIsCounted) {
    const std::string tone = writeTone();
    playOnBusZero(true);
    ASSERT_EQ(call(R"({"cmd":"addPlugin","cable":0,"typeId":"test_stall","instanceId":"stall-a"})").rfind("{\"ok\":true", 0), 0u);
    driverCommand("render-start 0 source=wav:" + tone);
    platform::Sleep(800);
    struct Counted {
        long starves = -1, late = -1, overruns = -1;
        long sum() const { return starves + late + overruns; }
    };
    const auto counted = [&] {
        const std::string status = call(R"({"cmd":"getStatus"})");
        const auto read = [&](const std::string& name) {
            const std::string key = "\"" + name + "\":";
            const std::size_t at = status.find(key);
            return at == std::string::npos ? -1L : std::strtol(status.c_str() + at + key.size(), nullptr, 10);
        };
        return Counted{read("rtStarveEvents"), read("rtLateWakeEvents"), read("rtCallbackOverruns")};
    };
    platform::audio_service::clearPlayedAudio(kSpeakers);
    const Counted before = counted();
    ASSERT_GE(before.starves, 0) << "no rtStarveEvents in the status";
    ASSERT_GE(before.late, 0) << "no rtLateWakeEvents in the status";
    ASSERT_GE(before.overruns, 0) << "no rtCallbackOverruns in the status";
    ASSERT_EQ(call(R"({"cmd":"setPluginParams","cable":0,"slotId":1,"instanceId":"stall-a","params":[{"paramId":"stall","value":80}]})")
                  .rfind("{\"ok\":true", 0),
              0u);
    platform::Sleep(400);
    std::size_t shortPeriods = 0;
    for (const auto& chunk : platform::audio_service::playedAudio(kSpeakers)) shortPeriods += chunk.underrun ? 1u : 0u;
    // The statistics window is taken every five seconds.
    Counted after = before;
    for (int waited = 0; waited < 8000 && after.sum() == before.sum(); waited += 100) {
        platform::Sleep(100);
        after = counted();
    }
    driverCommand("render-stop 0");
    std::printf("[ render held 80 ms ] speaker: %zu periods played short; starves %ld -> %ld, late wakes %ld -> %ld, "
                "overruns %ld -> %ld\n",
                shortPeriods, before.starves, after.starves, before.late, after.late, before.overruns, after.overruns);
    ASSERT_GT(shortPeriods, 0u) << "the stall did not reach the speaker";
    EXPECT_GT(after.sum(), before.sum()) << "the listener heard short periods that no statistic counted";
}

// Muting and unmuting the cable while bus 0 plays on a device of its own: every mute ramp ends
// in silence and every unmute starts from it, on that device and on the recording side, with
// nothing of the last ramp left over to open the next unmute.
TEST_F(ToneChangeTest, MuteAndUnmuteEndAndStartCleanlyOnABusDeviceAndTheRecordingSide) {
    constexpr const char16_t* kBusDevice = u"{0.0.0.00000000}.{chain-mute-device}";
    const std::string tone = writeTone();
    playOnBusZero(false);
    bindBusZeroToDevice(kBusDevice, "{0.0.0.00000000}.{chain-mute-device}", platform::audio_service::floatFormat(44100, 2));

    const std::string recorded = world.root() + "/recorded.wav";
    driverCommand("capture-start 0 record=" + recorded);
    platform::Sleep(200);
    platform::audio_service::clearPlayedAudio(kBusDevice);
    driverCommand("render-start 0 source=wav:" + tone);
    platform::Sleep(500);
    for (int toggle = 0; toggle < 6; ++toggle) {
        platform::Sleep(static_cast<platform::DWORD>(randomMs(150, 300)));
        const std::string request = std::string(R"({"cmd":"setMute","cable":0,"mute":)") + (toggle % 2 == 0 ? "true" : "false") + "}";
        EXPECT_EQ(call(request), kOkReply) << request;
    }
    platform::Sleep(400);
    driverCommand("render-stop 0");
    driverCommand("capture-stop 0");
    const Take bus = playedTake(kBusDevice);
    stopEngine(engine->impl());
    sim::WavAudio wav;
    std::string error;
    ASSERT_TRUE(sim::readWavFile(recorded, wav, error)) << error;
    const Take cable = takeOf(wav);

    for (const auto& [name, take] : {std::pair<const char*, const Take*>{"recording side", &cable}, {"bus device", &bus}}) {
        std::size_t first = 0, last = 0;
        ASSERT_TRUE(toneSpan(*take, static_cast<float>(kTone / 10), first, last)) << "no tone on the " << name;
        const TakeContinuity judged = judgeTake(*take, first + take->rate / 10, last, kToneHz, kTone, kTone);
        std::printf("[ three mutes and unmutes ] %s: %s\n", name, judged.text(take->rate).c_str());
        ASSERT_GT(judged.analysedFrames, take->rate) << name;
        if (!kJudgeContinuity) continue;
        EXPECT_LT(judged.largestStep, 1.5) << "a cut or a short period on the " << name;
        // A 20 ms ramp's last step is a thousandth of the tone; a ramp cut short or a stale
        // tail at the next unmute is ten times that or more.
        EXPECT_LT(judged.edgeJump, 0.005) << "a ramp that does not reach silence on the " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, EndToEndChainChangeTest, ::testing::ValuesIn(chainChanges()),
                         [](const ::testing::TestParamInfo<ChainChange>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kova::test

namespace kova::test {
namespace {

struct PausedChain {
    const char* name;
    std::vector<std::string> setup;
    // A tail still playing when the next stream comes takes in the writer's whole pause,
    // from its last block on: the writer's own, which a stop in the middle of its next block
    // makes up to a block longer than the time between the commands. Other chains are
    // judged against that time.
    bool tailSpansThePause = false;
};

std::vector<PausedChain> pausedChains() {
    const std::string addVoice = R"({"cmd":"addPlugin","cable":0,"typeId":"voice_changer","instanceId":"vc-a"})";
    return {
        {"Plain", {}},
        {"Limiter", {R"({"cmd":"addPlugin","cable":0,"typeId":"limiter","instanceId":"lim-a"})"}},
        {"VoiceChanger", {addVoice}},
        // Still playing its 600 ms tail when the next stream comes.
        {"VoicePreset",
         {addVoice, R"({"cmd":"loadPluginPreset","cable":0,"slotId":1,"instanceId":"vc-a","presetIndex":11})"},
         true},
    };
}

// The steady clock in nanoseconds, the clock the stand-in driver stamps its signals with.
std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Silences of 1 ms or more in a take's first channel between two frames.
std::size_t silencesIn(const Take& take, std::size_t from, std::size_t to) {
    const std::size_t least = take.rate / 1000;
    std::size_t count = 0, quiet = 0;
    for (std::size_t f = from; f < std::min(to, take.frames()); ++f) {
        if (std::fabs(take.samples[f * take.channels]) >= 1e-3f) {
            if (quiet >= least) ++count;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return count;
}

class PausedStreamTest : public ToneChangeTest, public ::testing::WithParamInterface<PausedChain> {};

// A writer stops its stream and starts the next 15-27 ms later, on every kind of chain: the
// recording side and the speaker are silent for that pause and no longer, and the recording
// side nowhere else (a chain's tail plays whole; the writer's own splice, its tone starting
// over, is its own).
TEST_P(PausedStreamTest, AStreamStoppedAndStartedAgainLeavesNoHoleBeyondItsPause) {
    const PausedChain& c = GetParam();
    const std::string tone = writeTone();
    playOnBusZero(true);
    for (const std::string& request : c.setup) ASSERT_EQ(call(request).rfind("{\"ok\":true", 0), 0u) << request;
    startTone(tone);
    platform::Sleep(static_cast<platform::DWORD>(randomMs(900, 1200)));
    const int pause = randomMs(15, 27);
    const std::uint64_t stopAt = platform::GetTickCount64();
    driverCommand("render-stop 0");
    // The writer's last block: the driver's last render signal before the stop.
    const std::string signal = driver.command("last-signal 0");
    const std::size_t at = signal.find("ns=");
    ASSERT_NE(at, std::string::npos) << signal;
    const std::int64_t lastBlockNs = std::strtoll(signal.c_str() + at + 3, nullptr, 10);
    platform::Sleep(static_cast<platform::DWORD>(pause));
    // At most the writer's pause: the new stream starts after this.
    const double writerPauseMs = static_cast<double>(steadyNs() - lastBlockNs) / 1e6;
    driverCommand("render-start 0 source=wav:" + tone);
    const std::uint64_t paused = platform::GetTickCount64() - stopAt;
    platform::Sleep(1500);
    const Take cable = stopTone();
    const Take speaker = playedTake(kSpeakers);
    stopEngine(engine->impl());
    std::size_t first = 0, last = 0;
    ASSERT_TRUE(toneSpan(cable, static_cast<float>(kTone / 10), first, last)) << "no tone on the recording side";
    const TakeContinuity recording = judgeTake(cable, first + cable.rate / 5, last - cable.rate / 10, kToneHz, kTone, kTone);
    std::size_t speakerFirst = 0, speakerLast = 0;
    ASSERT_TRUE(toneSpan(speaker, static_cast<float>(kTone / 10), speakerFirst, speakerLast)) << "no tone on the speaker";
    const TakeContinuity played =
        judgeTake(speaker, speakerFirst + speaker.rate / 5, speakerLast - speaker.rate / 10, kToneHz, kTone, kTone);
    OffPitch pitch[2];
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
        pitch[ch] = offPitchSpan(cable, first + cable.rate / 5, last - cable.rate / 10, ch, kToneHz[ch]);
    }
    std::printf("[ %s, paused %d ms (%llu ms between the commands, %.1f ms from the writer's last block) ] recording side: "
                "%s; pitch %s\n",
                c.name, pause, static_cast<unsigned long long>(paused), writerPauseMs, recording.text(cable.rate).c_str(),
                pitch[0].text(cable.rate).c_str());
    std::printf("[ %s ] speaker: %s\n", c.name, played.text(speaker.rate).c_str());
    if (!kJudgeContinuity) return;
    // The time between the two commands is at most the pause as the writer made it, and so
    // is the time from its last block to the second command. The speaker's own stream may
    // wait a period more for the new stream's first frames.
    const double between = static_cast<double>(paused);
    EXPECT_LT(recording.gapMs(cable.rate), c.tailSpansThePause ? writerPauseMs : between)
        << "a hole beyond the pause on the recording side";
    EXPECT_LT(played.gapMs(speaker.rate), between + 11.0) << "a hole beyond the pause on the speaker";
    EXPECT_LE(silencesIn(cable, first, last), 1u) << "a hole besides the pause on the recording side";
}

INSTANTIATE_TEST_SUITE_P(Chains, PausedStreamTest, ::testing::ValuesIn(pausedChains()),
                         [](const ::testing::TestParamInfo<PausedChain>& entry) { return std::string(entry.param.name); });

}  // namespace
}  // namespace kova::test

namespace kova::test {
namespace {

// Stretches of sound in a take's first channel, split by 20 ms or more of silence.
struct SoundStretch {
    std::size_t from = 0, to = 0;
};

std::vector<SoundStretch> soundStretches(const Take& take) {
    std::vector<SoundStretch> stretches;
    const std::size_t gap = take.rate / 50;
    std::size_t quiet = gap;
    for (std::size_t f = 0; f < take.frames(); ++f) {
        if (std::fabs(take.samples[f * take.channels]) >= 1e-3f) {
            if (quiet >= gap) stretches.push_back({f, f + 1});
            stretches.back().to = f + 1;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return stretches;
}

struct StreamEndChange {
    const char* name;
    std::vector<std::string> setup;
    std::string change;
    int fromMs, toMs;  // the change this long after the first stream stops
    // The next stream this long after the change's reply.
    int nextFromMs = 1000, nextToMs = 1000;
    bool refused = false;  // a bad request: refused, and the cable plays on as it was
};

std::vector<StreamEndChange> streamEndChanges() {
    const std::string addVoice = R"({"cmd":"addPlugin","cable":0,"typeId":"voice_changer","instanceId":"vc-a"})";
    const std::string voicePreset = R"({"cmd":"loadPluginPreset","cable":0,"slotId":1,"instanceId":"vc-a","presetIndex":11})";
    // Another preset of the voice-model backend, as late as the first (both pass the tone).
    const std::string otherPreset = R"({"cmd":"loadPluginPreset","cable":0,"slotId":1,"instanceId":"vc-a","presetIndex":12})";
    return {
        {"PresetLoadedAfterTheStop", {addVoice}, voicePreset, 100, 500},
        {"PresetLoadedAsTheNextStreamStarts", {addVoice}, voicePreset, 100, 600, 0, 50},
        {"VoiceChangerRemovedAtTheStop", {addVoice, voicePreset},
         R"({"cmd":"removePlugin","cable":0,"slotId":1,"instanceId":"vc-a"})", 0, 60},
        // Within the first preset's 600 ms tail.
        {"PresetChangedDuringTheTail", {addVoice, voicePreset}, otherPreset, 100, 500},
        {"PresetChangedDuringTheTailAsTheNextStreamStarts", {addVoice, voicePreset}, otherPreset, 100, 500, 0, 50},
        {"NoSuchPresetDuringTheTail", {addVoice, voicePreset},
         R"({"cmd":"loadPluginPreset","cable":0,"slotId":1,"instanceId":"vc-a","presetIndex":99})", 100, 500, 0, 50, true},
    };
}

// A take's stretches of sound as text.
std::string stretchText(const Take& take, const std::vector<SoundStretch>& stretches) {
    std::string found;
    for (const SoundStretch& s : stretches) {
        char line[96];
        std::snprintf(line, sizeof line, " [%.0f, %.0f) ms", 1000.0 * static_cast<double>(s.from) / take.rate,
                      1000.0 * static_cast<double>(s.to) / take.rate);
        found += line;
    }
    return found;
}

// Each stream once: the first whole (as long as it surely played), the second on to the take's
// end at its own pitch in every 10 ms block and, where `gapless`, without a gap. Stretches
// shorter than `leastMs` are not counted.
void judgeBothStreams(const char* side, const Take& take, double playedMs, double leastMs, bool gapless) {
    SCOPED_TRACE(side);
    std::vector<SoundStretch> stretches = soundStretches(take);
    std::erase_if(stretches, [&](const SoundStretch& s) { return 1000.0 * static_cast<double>(s.to - s.from) / take.rate < leastMs; });
    const std::string found = stretchText(take, stretches);
    std::printf("[ %s ] stretches of sound:%s\n", side, found.c_str());
    ASSERT_EQ(stretches.size(), 2u) << "each stream starts once:" << found;
    const double firstMs = 1000.0 * static_cast<double>(stretches[0].to - stretches[0].from) / take.rate;
    EXPECT_GT(firstMs, playedMs - 40.0) << "the first stream's end is cut:" << found;
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
        const OffPitch pitch = offPitchSpan(take, stretches[1].from + take.rate / 50, stretches[1].to, ch, kToneHz[ch]);
        EXPECT_EQ(pitch.blocks, 0u) << "channel " << ch << ": " << pitch.text(take.rate);
    }
    const TakeContinuity second =
        judgeTake(take, stretches[1].from + take.rate / 50, stretches[1].to - take.rate / 100, kToneHz, kTone, kTone);
    if (gapless) {
        EXPECT_LT(second.gapMs(take.rate), 0.1) << second.text(take.rate);
    }
}

class StreamEndChangeTest : public ToneChangeTest, public ::testing::WithParamInterface<StreamEndChange> {};

// A voice chain changed near a stream's end (after it, during its tail, as the next stream
// starts): the stream plays out whole, and the next stream starts once, at the new chain's
// latency, at its own pitch and without a gap, on the recording side and the speaker.
TEST_P(StreamEndChangeTest, BothStreamsStayWhole) {
    const StreamEndChange& c = GetParam();
    const std::string tone = writeTone();
    playOnBusZero(true);
    for (const std::string& request : c.setup) ASSERT_EQ(call(request).rfind("{\"ok\":true", 0), 0u) << request;
    driverCommand("capture-start 0 record=" + recordedPath());
    platform::Sleep(200);
    driverCommand("render-start 0 source=wav:" + tone);
    // What surely played: from the start's answer to the stop's request (the commands' own
    // round trips, long in an instrumented run, are not the stream's).
    const std::uint64_t started = platform::GetTickCount64();
    platform::Sleep(1000);
    const double playedMs = static_cast<double>(platform::GetTickCount64() - started);
    driverCommand("render-stop 0");
    const int after = randomMs(c.fromMs, c.toMs);
    platform::Sleep(static_cast<platform::DWORD>(after));
    const std::string reply = call(c.change);
    EXPECT_EQ(reply.rfind("{\"ok\":true", 0) == 0, !c.refused) << reply;
    const int next = randomMs(c.nextFromMs, c.nextToMs);
    platform::Sleep(static_cast<platform::DWORD>(next));
    driverCommand("render-start 0 source=wav:" + tone);
    platform::Sleep(1600);
    const Take cable = stopTone();
    const Take speaker = playedTake(kSpeakers);
    stopEngine(engine->impl());
    std::printf("[ %s %d ms after the stop, the next stream %d ms after its reply ]\n", c.name, after, next);
    judgeBothStreams("recording side", cable, playedMs, 0.0, true);
    // The speaker's own leftovers are not judged here: the last few milliseconds its sink held
    // when the first stream ended after it ran dry sound as the graph runs again, and a stream
    // that starts on an idle device with its blocks due just before the device's periods can
    // leave one of them short.
    judgeBothStreams("speaker", speaker, playedMs, 10.0, false);
}

// A voice preset's tail heard on the speaker alone (no recording side open): it plays out at
// real time, whole, not a burst of it every idle wait of the render thread.
TEST_F(StreamEndChangeTest, ATailHeardOnlyOnTheSpeakerPlaysWhole) {
    const std::string tone = writeTone();
    playOnBusZero(true);
    ASSERT_EQ(call(R"({"cmd":"addPlugin","cable":0,"typeId":"voice_changer","instanceId":"vc-a"})").rfind("{\"ok\":true", 0), 0u);
    ASSERT_EQ(call(R"({"cmd":"loadPluginPreset","cable":0,"slotId":1,"instanceId":"vc-a","presetIndex":11})")
                  .rfind("{\"ok\":true", 0),
              0u);
    platform::audio_service::clearPlayedAudio(kSpeakers);
    driverCommand("render-start 0 source=wav:" + tone);
    const std::uint64_t started = platform::GetTickCount64();
    platform::Sleep(1000);
    const double playedMs = static_cast<double>(platform::GetTickCount64() - started);
    driverCommand("render-stop 0");
    platform::Sleep(1200);
    // Once the tail and what the sink held for the device have played, the render thread waits
    // at the idle pace again (50 ms, not the active 2 ms).
    const std::uint64_t passes = renderStatsOf(engine->impl()).renderPasses.load();
    platform::Sleep(500);
    const std::uint64_t idlePasses = renderStatsOf(engine->impl()).renderPasses.load() - passes;
    const Take speaker = playedTake(kSpeakers);
    stopEngine(engine->impl());
    std::printf("[ speaker alone ] render passes in 500 ms of silence after the tail: %llu\n",
                static_cast<unsigned long long>(idlePasses));
    EXPECT_LT(idlePasses, 60u) << "the render thread stays at the active pace in silence";
    std::vector<SoundStretch> stretches = soundStretches(speaker);
    const std::string found = stretchText(speaker, stretches);
    std::printf("[ speaker alone ] stretches of sound:%s\n", found.c_str());
    // The last few milliseconds the sink holds once the device ran dry are the speaker's own.
    std::erase_if(stretches, [&](const SoundStretch& s) { return s.to - s.from < speaker.rate / 100; });
    ASSERT_EQ(stretches.size(), 1u) << "the tail in pieces:" << found;
    EXPECT_GT(1000.0 * static_cast<double>(stretches[0].to - stretches[0].from) / speaker.rate, playedMs - 40.0) << found;
}

INSTANTIATE_TEST_SUITE_P(VoiceChains, StreamEndChangeTest, ::testing::ValuesIn(streamEndChanges()),
                         [](const ::testing::TestParamInfo<StreamEndChange>& entry) { return std::string(entry.param.name); });

}  // namespace
}  // namespace kova::test

namespace kova::test {
namespace {

struct QuieterEdit {
    const char* name;
    std::vector<std::string> setup;
    std::string change;
    double after;  // the tone's peak through the new chain
};

std::vector<QuieterEdit> quieterEdits() {
    const std::string addVoice = R"({"cmd":"addPlugin","cable":0,"typeId":"voice_changer","instanceId":"vc-a"})";
    // The compressor passes a tone under its threshold with its makeup gain of 3.9 dB.
    const double makeup = std::pow(10.0, 3.9 / 20.0);
    return {
        {"VoiceChangerEnabledAtALowGain",
         {addVoice,
          R"({"cmd":"setPluginParams","cable":0,"slotId":1,"instanceId":"vc-a","params":[{"paramId":"output_gain","value":0.1}]})",
          R"({"cmd":"setPluginEnabled","cable":0,"slotId":1,"instanceId":"vc-a","enabled":false})"},
         R"({"cmd":"setPluginEnabled","cable":0,"slotId":1,"instanceId":"vc-a","enabled":true})", kLowered},
        {"ChainRestoredToALoweringEqAndACompressor", {},
         R"({"cmd":"restoreChain","cable":0,"plugins":[{"typeId":"eq","instanceId":"eq-a","params":{"output_gain":-20}},)"
         R"({"typeId":"compressor","instanceId":"comp-a"}]})",
         kLowered * makeup},
        {"ChainRestoredToALoweringEq", {},
         R"({"cmd":"restoreChain","cable":0,"plugins":[{"typeId":"eq","instanceId":"eq-a","params":{"output_gain":-20}}]})",
         kLowered},
    };
}

class EndToEndQuieterEditTest : public ToneChangeTest, public ::testing::WithParamInterface<QuieterEdit> {};

double takePeak(const Take& take, std::size_t from, std::size_t to) {
    double peak = 0.0;
    to = std::min(to, take.frames());
    for (std::size_t f = from; f < to; ++f) {
        for (std::uint32_t c = 0; c < take.channels; ++c) peak = std::max(peak, std::fabs(static_cast<double>(take.samples[f * take.channels + c])));
    }
    return peak;
}

// An edit that makes the tone 20 dB quieter: after the park's silence the speaker resumes at
// the new chain's level from its first frame (not with the old chain's sound faded in and then
// lowered), and the recording side crosses down without a gap, a step or a swell.
TEST_P(EndToEndQuieterEditTest, TheSpeakerResumesAtTheNewLevel) {
    const QuieterEdit& c = GetParam();
    const std::string tone = writeTone();
    playOnBusZero(true);
    for (const std::string& request : c.setup) ASSERT_EQ(call(request).rfind("{\"ok\":true", 0), 0u) << request;
    const int at = randomMs(700, 1300);
    startTone(tone);
    platform::Sleep(static_cast<platform::DWORD>(at));
    const std::string reply = call(c.change);
    EXPECT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << reply;
    platform::Sleep(900);
    const Take cable = stopTone();
    const Take speaker = playedTake(kSpeakers);
    stopEngine(engine->impl());

    std::size_t first = 0, last = 0;
    ASSERT_TRUE(toneSpan(speaker, static_cast<float>(c.after / 10), first, last)) << "no tone on the speaker";
    const std::size_t from = first + speaker.rate / 5, to = last - speaker.rate / 10;
    const TakeSilences silences = judgeSilences(speaker, from, to, kTone);
    const TakeContinuity played = judgeTake(speaker, from, to, kToneHz, c.after, kTone);
    // The park's silence, where the speaker resumes.
    const std::size_t resumed = from + silences.longestAt + silences.longestFrames;
    const std::size_t ms = speaker.rate / 1000;
    const double level = takePeak(speaker, resumed + 300 * ms, resumed + 500 * ms);
    const double first5 = takePeak(speaker, resumed, resumed + 5 * ms);
    const double first15 = takePeak(speaker, resumed, resumed + 15 * ms);
    std::printf("[ %s at %d ms ] speaker: park %.1f ms, then %.3f, first 5 ms %+.1f dB, first 15 ms %+.1f dB against it; %s\n",
                c.name, at, 1000.0 * static_cast<double>(silences.longestFrames) / speaker.rate, level,
                20.0 * std::log10(std::max(first5, 1e-9) / level), 20.0 * std::log10(std::max(first15, 1e-9) / level),
                played.text(speaker.rate).c_str());

    ASSERT_TRUE(toneSpan(cable, static_cast<float>(c.after / 10), first, last)) << "no tone on the recording side";
    const TakeContinuity recording = judgeTake(cable, first + cable.rate / 5, last - cable.rate / 10, kToneHz, c.after, kTone);
    const double settled = takePeak(cable, last - cable.rate / 3, last - cable.rate / 10);
    std::printf("[ %s ] recording side: %s, settled at %.3f\n", c.name, recording.text(cable.rate).c_str(), settled);
    ASSERT_GT(recording.analysedFrames, cable.rate);
    EXPECT_NEAR(settled, c.after, c.after * 0.1) << "the recording side plays the new chain's level";
    if (!kJudgeContinuity) return;
    ASSERT_GT(silences.count, 0u) << "no park on the speaker";
    EXPECT_NEAR(level, c.after, c.after * 0.1) << "the speaker plays the new chain's level";
    // The old chain's sound under the speaker's fade-in would be many times the new level.
    EXPECT_LT(first15, level * 1.1) << "the speaker resumes louder than the new chain";
    EXPECT_LT(played.largestStep, 2.0) << "a step on the speaker";
    EXPECT_LT(silences.edge, 0.01) << "a silence that is not faded into or out of on the speaker";
    EXPECT_LT(recording.largestStep, 1.5) << "a step on the recording side";
    EXPECT_LT(recording.gapMs(cable.rate), 0.1) << "silence on the recording side";
    // A crossing between two tones in phase is never louder than the louder one.
    EXPECT_LT(recording.loudestPeak, 1.03) << "a swell on the recording side";
}

INSTANTIATE_TEST_SUITE_P(Edits, EndToEndQuieterEditTest, ::testing::ValuesIn(quieterEdits()),
                         [](const ::testing::TestParamInfo<QuieterEdit>& entry) { return std::string(entry.param.name); });

}  // namespace
}  // namespace kova::test
