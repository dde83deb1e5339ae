// What a listener hears when a cable's source goes away while it sounds: a MIDI channel removed
// or its instrument swapped with notes held fades the voices out instead of cutting them, and an
// input channel whose microphone is unplugged fades out what the microphone still gave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <utility>

#include "chain_pipe_fixture.h"
#include "engine/core/workers/render_thread.h"
#include "handler_test_support.h"
#include "kova/platform/audio/audio_service_host.h"
#include "kova/platform/text.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/sim_midi.h"
#include "tests/support/take_continuity.h"

namespace kova::test {
namespace {

#if defined(KOVA_SANITIZED)
constexpr bool kJudgeEdges = false;  // sanitizer builds cannot keep real time
#else
constexpr bool kJudgeEdges = true;
#endif

// The largest sample over frames [from, to).
double peakOver(const Take& take, std::size_t from, std::size_t to) {
    double peak = 0.0;
    for (std::size_t i = from * take.channels; i < std::min(to, take.frames()) * take.channels; ++i)
        peak = std::max(peak, std::fabs(static_cast<double>(take.samples[i])));
    return peak;
}

double rmsOver(const Take& take, std::size_t from, std::size_t to) {
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t i = from * take.channels; i < std::min(to, take.frames()) * take.channels; ++i, ++n)
        sum += static_cast<double>(take.samples[i]) * static_cast<double>(take.samples[i]);
    return n != 0 ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

// The phase of channel 0's `hz` tone at frame `at`, fitted over the two periods before it.
double phaseAt(const Take& take, std::size_t at, double hz) {
    const double w = 2.0 * std::numbers::pi * hz / take.rate;
    const std::size_t span = std::min<std::size_t>(at, static_cast<std::size_t>(std::lround(2.0 * take.rate / hz)));
    double a = 0.0, b = 0.0;
    for (std::size_t f = at - span; f <= at; ++f) {
        const double n = static_cast<double>(f) - static_cast<double>(at);
        a += static_cast<double>(take.samples[f * take.channels]) * std::sin(w * n);
        b += static_cast<double>(take.samples[f * take.channels]) * std::cos(w * n);
    }
    return std::atan2(b, a);
}

// How a tone ends in a take: its last 200 ms judged through its end into the silence after
// it, and the level of its last 2.5 ms against the steady tone's.
struct ToneEnding {
    std::size_t last = 0;  // the tone's last frame
    TakeContinuity judged;
    double ending = 0.0;
};

// False when the tone is not heard.
bool judgeToneEnding(const Take& take, const double* hz, ToneEnding& result) {
    std::size_t first = 0;
    if (!toneSpan(take, 0.005f, first, result.last)) return false;
    const std::size_t last = result.last;
    const std::size_t from = std::max(first + take.rate / 10, last > take.rate / 5 ? last - take.rate / 5 : 0);
    result.judged = judgeTake(take, from, last + take.rate / 50, hz, 0.5, 0.5);
    const std::size_t tail = take.rate / 400;
    result.ending = rmsOver(take, last + 1 - tail, last + 1) / rmsOver(take, from, from + take.rate / 20);
    return true;
}

class SourceChangeTest : public ChainPipeTest {
protected:
    // The recording side's take from `recorded` (false when unreadable) and the speaker's.
    bool heardTakes(const std::string& recorded, Take& cable, Take& speaker) {
        speaker = playedTake(kSpeakers);
        sim::WavAudio wav;
        std::string error;
        if (!sim::readWavFile(recorded, wav, error)) {
            ADD_FAILURE() << error;
            return false;
        }
        cable = takeOf(wav);
        return true;
    }
    void TearDown() override {
        ChainPipeTest::TearDown();
        setSimMidiDevices({});
    }
};

struct SourceChange {
    const char* what;
    std::string request;
};

TEST_F(SourceChangeTest, HeldNotesFadeOutWhenTheirChannelOrInstrumentGoes) {
    const std::string recorded = world.root() + "/recorded.wav";
    for (const SourceChange& change :
         {SourceChange{"channel removed", R"({"cmd":"removeMidiChannel","cable":7})"},
          SourceChange{"instrument swapped", R"({"cmd":"setChannelInstrument","cable":7,"format":"builtin","path":"","force":true})"}}) {
        SCOPED_TRACE(change.what);
        setSimMidiDevices({{0, "Keys", ""}});
        for (const char* command :
             {R"({"cmd":"createMidiChannel","cable":7})", R"({"cmd":"setChannelMidiDevice","cable":7,"device":0})",
              R"({"cmd":"setSend","cable":7,"busId":"bus-0","gainDb":0,"muted":false})",
              R"({"cmd":"setMonitorBus","busId":"bus-0"})", R"({"cmd":"setMute","cable":7,"mute":false})"}) {
            ASSERT_EQ(call(command).rfind("{\"ok\":true", 0), 0u) << command;
        }
        driverCommand("capture-start 0 record=" + recorded);
        platform::Sleep(300);
        platform::audio_service::clearPlayedAudio(kSpeakers);
        ASSERT_EQ(playSimMidi(0, 0x90, 60, 110), 1u);
        ASSERT_EQ(playSimMidi(0, 0x90, 67, 110), 1u);
        std::random_device seed;
        platform::Sleep(static_cast<platform::DWORD>(std::uniform_int_distribution<int>(300, 500)(seed)));
        const std::string reply = call(change.request);
        // A swap the world cannot make is no failure of this test's point: only what is heard.
        if (std::string(change.what) == "channel removed") { EXPECT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << reply; }
        platform::Sleep(400);
        playSimMidi(0, 0x80, 60, 0);
        playSimMidi(0, 0x80, 67, 0);
        driverCommand("capture-stop 0");
        Take cable, speaker;
        ASSERT_TRUE(heardTakes(recorded, cable, speaker));
        if (std::string(change.what) == "channel removed") {
            // Back to an application cable for the next row.
        } else {
            EXPECT_EQ(call(R"({"cmd":"removeMidiChannel","cable":7})").rfind("{\"ok\":true", 0), 0u);
        }
        platform::Sleep(200);

        for (const auto& [name, take] : {std::pair<const char*, const Take*>{"recording side", &cable}, {"speaker", &speaker}}) {
            std::size_t first = 0, last = 0;
            ASSERT_TRUE(toneSpan(*take, 0.01f, first, last)) << "the notes are not heard on the " << name;
            const double level = peakOver(*take, first + take->rate / 10, first + take->rate / 4);
            ASSERT_GT(level, 0.02) << name;
            // The last 2.5 ms that sound against the notes: a cut leaves them whole, the 10 ms
            // fade less than a fifth.
            const std::size_t tail = take->rate / 400;
            const double ending = rmsOver(*take, last + 1 - tail, last + 1) /
                                  rmsOver(*take, first + take->rate / 10, first + take->rate / 4);
            // How the voices fade: from the last millisecond still near the notes' level to the
            // last sound, and the level 5 ms before that against the notes' level.
            const std::size_t ms = take->rate / 1000;
            std::size_t silentFrom = 0, unused = 0;  // the last sound above digital silence
            toneSpan(*take, 1e-4f, unused, silentFrom);
            silentFrom = std::max(silentFrom, last);
            std::size_t loud = first;
            for (std::size_t f = first + take->rate / 4; f + ms <= last; f += ms / 2) {
                if (rmsOver(*take, f, f + ms) >= 0.5 * rmsOver(*take, first + take->rate / 10, first + take->rate / 4)) loud = f + ms;
            }
            const double fadeMs = 1000.0 * static_cast<double>(silentFrom - std::min(loud, silentFrom)) / take->rate;
            const double before5 = rmsOver(*take, silentFrom - 5 * ms - ms / 2, silentFrom - 5 * ms + ms / 2) /
                                   rmsOver(*take, first + take->rate / 10, first + take->rate / 4);
            const double before5Db = 20.0 * std::log10(std::max(before5, 1e-9));
            std::printf("[ held notes, %s ] %s: level %.3f, the last 2.5 ms at %.2f of it, fade %.1f ms, 5 ms before the "
                        "silence at %.1f dB\n",
                        change.what, name, level, ending, fadeMs, before5Db);
            if (!kJudgeEdges) continue;
            // The speaker hears the park's own short fade on top; a cut there reads as 1.
            EXPECT_LT(ending, std::string(name) == "speaker" ? 0.75 : 0.5) << "the notes are cut on the " << name;
            // A release, not a click: some 10 ms long and all but gone 5 ms before its end.
            EXPECT_GE(fadeMs, 10.0) << "the notes stop too fast on the " << name;
            EXPECT_LT(before5Db, -40.0) << "the notes click off on the " << name;
        }
    }
}

// A microphone at 44.1 kHz on an input channel, unplugged at a random moment (mid-period or on a
// period's boundary, as it falls), five times: the recording side and the speaker end the tone
// with a fade, never at its level.
TEST_F(SourceChangeTest, AnUnpluggedMicrophoneFadesOutOnTheRecordingSideAndTheSpeaker) {
    constexpr double kMicHz[2] = {440.0, 440.0};
    const std::string recorded = world.root() + "/unplugged.wav";
    for (const char* command :
         {R"({"cmd":"createInputChannel","cable":3})", R"({"cmd":"setSend","cable":3,"busId":"bus-3","gainDb":0,"muted":false})",
          R"({"cmd":"setMonitorBus","busId":"bus-3"})", R"({"cmd":"setMute","cable":3,"mute":false})"}) {
        ASSERT_EQ(call(command).rfind("{\"ok\":true", 0), 0u) << command;
    }
    std::mt19937 random{std::random_device{}()};
    for (int round = 0; round < 5; ++round) {
        const std::u16string mic = u"{0.0.1.00000000}.{unplugged-mic-" + std::u16string(1, static_cast<char16_t>(u'0' + round)) + u"}";
        platform::audio_service::DeviceDeclaration device;
        device.id = mic;
        device.flow = platform::eCapture;
        device.deviceDesc = u"Microphone";
        device.interfaceName = u"Chain Audio";
        device.mixFormat = platform::audio_service::floatFormat(44100, 2);
        ASSERT_TRUE(platform::audio_service::addDevice(device));
        const std::string bind = call(R"({"cmd":"setChannelInputDevice","cable":3,"deviceId":")" + platform::narrow(mic) + "\"}");
        ASSERT_EQ(bind.rfind("{\"ok\":true", 0), 0u) << bind;
        driverCommand("capture-start 3 record=" + recorded);
        platform::Sleep(400);
        platform::audio_service::clearPlayedAudio(kSpeakers);
        const int at = std::uniform_int_distribution<int>(400, 700)(random);
        platform::Sleep(static_cast<platform::DWORD>(at));
        ASSERT_TRUE(platform::audio_service::setDeviceState(mic, platform::DEVICE_STATE_UNPLUGGED));
        platform::Sleep(300);
        driverCommand("capture-stop 3");
        Take cable, speaker;
        ASSERT_TRUE(heardTakes(recorded, cable, speaker));
        for (const auto& [name, take] : {std::pair<const char*, const Take*>{"recording side", &cable}, {"speaker", &speaker}}) {
            SCOPED_TRACE(name);
            ToneEnding end;
            ASSERT_TRUE(judgeToneEnding(*take, kMicHz, end)) << "the microphone is not heard";
            const TakeContinuity& judged = end.judged;
            const double ending = end.ending;
            std::printf("[ microphone unplugged at %d ms ] %s: step %.2f, the last 2.5 ms at %.2f of the level; %s\n", at,
                        name, judged.largestStep, ending, judged.text(take->rate).c_str());
            ASSERT_GT(judged.analysedFrames, take->rate / 10);
            if (!kJudgeEdges) continue;
            // A cut is a step of some 300 times the tone's own and a last 2.5 ms at its level; the
            // speaker hears the fade to its end, past the master limiter's lookahead.
            EXPECT_LT(judged.largestStep, 3.0) << "the tone is cut";
            EXPECT_LT(ending, 0.3) << "the tone is cut";
        }
    }
}

// A microphone at 44.1 or 48 kHz unplugged and plugged back in, then a graph build soon after
// its return (an edit on another cable): the recovered capture plays on through the build on
// the recording side without a gap or a cut, and the speaker, whatever the park costs it,
// fades around it rather than cutting.
TEST_F(SourceChangeTest, AMicrophoneBackAfterAnUnplugIsNotCutByTheNextBuild) {
    constexpr double kMicHz[2] = {440.0, 440.0};
    const std::string recorded = world.root() + "/replugged.wav";
    for (const char* command :
         {R"({"cmd":"createInputChannel","cable":3})", R"({"cmd":"setSend","cable":3,"busId":"bus-3","gainDb":0,"muted":false})",
          R"({"cmd":"setMonitorBus","busId":"bus-3"})", R"({"cmd":"setMute","cable":3,"mute":false})"}) {
        ASSERT_EQ(call(command).rfind("{\"ok\":true", 0), 0u) << command;
    }
    std::mt19937 random{std::random_device{}()};
    int round = 0;
    for (const std::uint32_t rate : {44100u, 48000u}) {
        SCOPED_TRACE(rate);
        const std::u16string mic = u"{0.0.1.00000000}.{replugged-mic-" + std::u16string(1, static_cast<char16_t>(u'0' + round++)) + u"}";
        platform::audio_service::DeviceDeclaration device;
        device.id = mic;
        device.flow = platform::eCapture;
        device.deviceDesc = u"Microphone";
        device.interfaceName = u"Chain Audio";
        device.mixFormat = platform::audio_service::floatFormat(rate, 2);
        ASSERT_TRUE(platform::audio_service::addDevice(device));
        const std::string bind = call(R"({"cmd":"setChannelInputDevice","cable":3,"deviceId":")" + platform::narrow(mic) + "\"}");
        ASSERT_EQ(bind.rfind("{\"ok\":true", 0), 0u) << bind;
        platform::Sleep(400);
        ASSERT_TRUE(platform::audio_service::setDeviceState(mic, platform::DEVICE_STATE_UNPLUGGED));
        platform::Sleep(600);
        ASSERT_TRUE(platform::audio_service::setDeviceState(mic, platform::DEVICE_STATE_ACTIVE));
        // Recording from well after the return: the recovered capture has faded in by then.
        platform::Sleep(1500);
        driverCommand("capture-start 3 record=" + recorded);
        platform::audio_service::clearPlayedAudio(kSpeakers);
        platform::Sleep(static_cast<platform::DWORD>(std::uniform_int_distribution<int>(300, 500)(random)));
        const std::string edit =
            call(R"({"cmd":"addPlugin","cable":1,"typeId":"eq","instanceId":"after-return-)" + std::to_string(round) + "\"}");
        EXPECT_EQ(edit.rfind("{\"ok\":true", 0), 0u) << edit;
        platform::Sleep(500);
        driverCommand("capture-stop 3");
        Take cable, speaker;
        ASSERT_TRUE(heardTakes(recorded, cable, speaker));
        for (const auto& [name, take] : {std::pair<const char*, const Take*>{"recording side", &cable}, {"speaker", &speaker}}) {
            SCOPED_TRACE(name);
            std::size_t first = 0, last = 0;
            ASSERT_TRUE(toneSpan(*take, 0.005f, first, last)) << "the microphone is not heard";
            const TakeContinuity judged = judgeTake(*take, first + take->rate / 20, last, kMicHz, 0.5, 0.5);
            std::printf("[ microphone back at %u Hz, a build ] %s: %s\n", rate, name, judged.text(take->rate).c_str());
            ASSERT_GT(judged.analysedFrames, take->rate / 2);
            if (!kJudgeEdges) continue;
            if (std::string(name) == "recording side") {
                EXPECT_LT(judged.gapMs(take->rate), 2.0) << "the build cuts the recording side";
                EXPECT_LT(judged.largestStep, 3.0) << "the build cuts the recording side";
            } else {
                // Any silence the park leaves is entered and left by a fade.
                EXPECT_LT(judged.edgeJump, 0.1) << "the build cuts the speaker";
            }
        }
    }
}

// A tone played into cable 0 with `cable_tool` for a random length, its stream then ended, five
// times: the speaker hears the tone end as the recording side does, never cut by the master
// limiter's lookahead, and nothing of it at the next start.
TEST_F(SourceChangeTest, AToneWhoseStreamEndsIsNotCutOnTheSpeaker) {
    constexpr double kToneHz[2] = {997.0, 997.0};
    const std::string recorded = world.root() + "/stopped.wav";
    for (const char* command : {R"({"cmd":"setMute","cable":0,"mute":false})",
                                R"({"cmd":"setSend","cable":0,"busId":"bus-0","gainDb":0,"muted":false})",
                                R"({"cmd":"setMonitorBus","busId":"bus-0"})"}) {
        ASSERT_EQ(call(command).rfind("{\"ok\":true", 0), 0u) << command;
    }
    std::mt19937 random{std::random_device{}()};
    for (int round = 0; round < 5; ++round) {
        driverCommand("capture-start 0 record=" + recorded);
        platform::Sleep(200);
        platform::audio_service::clearPlayedAudio(kSpeakers);
        const int seconds1000 = std::uniform_int_distribution<int>(600, 900)(random);
        const ChildResult played = runChild(world, simTool("cable_tool"),
                                            {"play", "0", "--tone", "997", "--seconds", std::to_string(seconds1000 / 1000.0)});
        ASSERT_EQ(played.exitCode, 0u) << played.out;
        platform::Sleep(300);
        driverCommand("capture-stop 0");
        Take cable, speaker;
        ASSERT_TRUE(heardTakes(recorded, cable, speaker));
        double endPhase = 0.0;
        for (const auto& [name, take] : {std::pair<const char*, const Take*>{"recording side", &cable}, {"speaker", &speaker}}) {
            SCOPED_TRACE(name);
            ToneEnding end;
            ASSERT_TRUE(judgeToneEnding(*take, kToneHz, end)) << "the tone is not heard";
            const TakeContinuity& judged = end.judged;
            const double ending = end.ending;
            const double phase = phaseAt(*take, end.last, kToneHz[0]);
            std::printf("[ tone stopped after %d ms ] %s: step %.2f, the last 2.5 ms at %.2f of the level, ends at phase "
                        "%.2f; %s\n",
                        seconds1000, name, judged.largestStep, ending, phase, judged.text(take->rate).c_str());
            ASSERT_GT(judged.analysedFrames, take->rate / 10);
            if (std::string(name) == "recording side") {
                endPhase = phase;
                continue;
            }
            if (!kJudgeEdges) continue;
            // The stream's last frame is the speaker's last, within the few frames the device's
            // rate matching moves it (up to 0.8 rad here): the limiter's lookahead (1.5 ms, some
            // 1.5 periods of the tone) left inside would end it half a period (3 rad) off.
            const double off = std::remainder(phase - endPhase, 2.0 * std::numbers::pi);
            EXPECT_LT(std::fabs(off), 1.5) << "the speaker does not play the tone's last frames";
            // From the sound the stream ended with into silence, as on the recording side.
            EXPECT_GE(judged.gapMs(take->rate), 15.0) << "something plays after the tone's end";
        }
    }
    // Once the lookahead has played out, nothing holds the graph running with no source.
    RenderStatsWords& stats = renderStatsOf(engine->impl());
    const std::uint64_t runs = stats.graphRuns.load();
    platform::Sleep(500);
    std::printf("graph runs in 500 ms with no source: %llu\n", static_cast<unsigned long long>(stats.graphRuns.load() - runs));
    EXPECT_EQ(stats.graphRuns.load(), runs) << "a tail that never ends keeps the graph running";
}

}  // namespace
}  // namespace kova::test
