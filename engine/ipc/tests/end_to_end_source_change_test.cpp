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

// A stereo tone of `frames` at 48 kHz, 997 Hz left and 1499 Hz right at half scale, fading in
// and out over `fade` frames (1: it starts and stops at once).
sim::WavAudio twoTones(std::uint32_t frames, std::uint32_t fade) {
    constexpr double kHz[2] = {997.0, 1499.0};
    sim::WavAudio wav;
    wav.sampleRate = 48000;
    wav.channels = 2;
    wav.samples.resize(static_cast<std::size_t>(frames) * 2);
    for (std::uint32_t f = 0; f < frames; ++f) {
        const double gain = std::min({1.0, static_cast<double>(f) / fade, static_cast<double>(frames - 1 - f) / fade});
        for (std::uint32_t c = 0; c < 2; ++c) {
            wav.samples[f * 2 + c] =
                static_cast<float>(0.5 * gain * std::sin(2.0 * std::numbers::pi * kHz[c] * static_cast<double>(f) / 48000.0));
        }
    }
    return wav;
}

// The last frame of a take where either channel is above 1 % of the tones' level.
std::size_t lastSounding(const Take& take) {
    std::size_t last = 0;
    for (std::size_t f = 0; f < take.frames(); ++f) {
        for (std::uint32_t c = 0; c < std::min<std::uint32_t>(take.channels, 2); ++c) {
            if (std::fabs(take.samples[f * take.channels + c]) > 0.005f) last = f;
        }
    }
    return last;
}

// Whether a frame of the take is digital silence on both channels (a device's underrun).
bool silentFrame(const Take& take, std::size_t f) {
    return std::fabs(take.samples[f * take.channels]) < 1e-4f && std::fabs(take.samples[f * take.channels + 1]) < 1e-4f;
}

// Where a take of twoTones(streamFrames, ...) sounds last, in frames of the stream against its
// own last frame (negative: the take lost the stream's end). The two tones' phases there,
// fitted over the 9 ms of sound before its last millisecond, place it without the rate
// matching's drift: together they repeat only every 96 frames, and the search keeps within
// 8 ms of the end. A device's underrun in between is time, not sound: its silence is skipped.
double endAgainstStream(const Take& take, std::uint32_t streamFrames) {
    constexpr double kHz[2] = {997.0, 1499.0};
    const std::size_t last = lastSounding(take);
    const std::size_t ms = take.rate / 1000;
    std::vector<std::size_t> sounding;  // the last 10 ms of sound, newest first
    for (std::size_t f = last + 1; f-- > 0 && sounding.size() < 10 * ms;) {
        if (!silentFrame(take, f)) sounding.push_back(f);
    }
    if (sounding.size() < 10 * ms) return -1e9;
    double phase[2] = {};
    for (std::uint32_t c = 0; c < 2; ++c) {
        const double w = 2.0 * std::numbers::pi * kHz[c] / take.rate;
        double a = 0.0, b = 0.0;
        for (std::size_t i = ms; i < sounding.size(); ++i) {
            const double t = -static_cast<double>(i);
            a += static_cast<double>(take.samples[sounding[i] * take.channels + c]) * std::sin(w * t);
            b += static_cast<double>(take.samples[sounding[i] * take.channels + c]) * std::cos(w * t);
        }
        phase[c] = std::atan2(b, a);
    }
    const double end = static_cast<double>(streamFrames - 1);
    double best = 1e9, at = 0.0;
    for (double k = end - 384.0; k <= end + 384.0; k += 0.1) {
        double error = 0.0;
        for (std::uint32_t c = 0; c < 2; ++c) {
            error += std::fabs(std::remainder(phase[c] - 2.0 * std::numbers::pi * kHz[c] * k / 48000.0, 2.0 * std::numbers::pi));
        }
        if (error < best) {
            best = error;
            at = k;
        }
    }
    return at - end;
}

// How a faded tone ends in a take: the frames of sound from the last at 95 % of its steady
// level to the last at 2 % (levels as a millisecond's peak; a device's underrun between them is
// time, not sound), and the peak of its last half millisecond against the steady level (a cut
// leaves it near the level it was cut at).
struct FadeEnd {
    std::size_t fadeFrames = 0;
    double ending = 1.0;
};

FadeEnd fadeEnd(const Take& take) {
    FadeEnd result;
    const std::size_t last = lastSounding(take);
    const std::size_t half = take.rate / 2000;
    if (last < take.rate / 5) return result;
    const auto peak = [&](std::size_t from, std::size_t to) {
        float p = 0.0f;
        for (std::size_t i = from * take.channels; i < std::min(to, take.frames()) * take.channels; ++i) {
            p = std::max(p, std::fabs(take.samples[i]));
        }
        return static_cast<double>(p);
    };
    const auto level = [&](std::size_t f) { return peak(f - half, f + half + 1); };
    std::vector<double> steady;
    for (std::size_t f = last - take.rate / 10; f < last - take.rate / 50; f += half) steady.push_back(level(f));
    std::nth_element(steady.begin(), steady.begin() + static_cast<std::ptrdiff_t>(steady.size() / 2), steady.end());
    const double s = steady[steady.size() / 2];
    std::size_t from = last;
    while (from > last - take.rate / 20 && level(from) < 0.95 * s) --from;
    std::size_t to = last + half;
    while (to > from && level(to) < 0.02 * s) --to;
    for (std::size_t f = from; f < to; ++f) result.fadeFrames += silentFrame(take, f) ? 0u : 1u;
    result.ending = peak(last + 1 - half, last + 1) / s;
    return result;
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
    // Plays the file into cable 0 as an application that stops its stream once it has written
    // its last frames. (cable_tool stops it at its next look, which a loaded run makes tens of
    // milliseconds late: until the stream counts as ended, 50 ms without a block, the end
    // waits inside.)
    void playToItsEnd(const std::string& wav) {
        driverCommand("render-start 0 source=wav:" + wav);
        for (int ms = 0; ms < 5000 && driver.command("info 0").find(" finished=1") == std::string::npos; ++ms) {
            platform::Sleep(1);
        }
        platform::Sleep(5);
        driverCommand("render-stop 0");
    }
    // One round: a take armed 200 ms before `tone` (frames of twoTones with `fade`) plays into
    // cable 0 to its end, kept 300 ms past it, and both sides heard.
    bool playedRound(const std::string& tone, const std::string& recorded, std::uint32_t frames, std::uint32_t fade,
                     Take& cable, Take& speaker) {
        std::string error;
        if (!sim::writeWavFile(tone, twoTones(frames, fade), true, error)) {
            ADD_FAILURE() << error;
            return false;
        }
        driverCommand("capture-start 0 record=" + recorded);
        platform::Sleep(200);
        platform::audio_service::clearPlayedAudio(kSpeakers);
        playToItsEnd(tone);
        platform::Sleep(300);
        driverCommand("capture-stop 0");
        return heardTakes(recorded, cable, speaker);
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

// A stereo tone played into cable 0 with `cable_tool` for a random length, stopping at once at
// the stream's end, five times: the speaker plays the stream up to its last frame, never cut by
// the master limiter's lookahead or the sink's converter, and nothing of it at the next start.
// The recording side is no reference for the last frames: its own converter keeps some 20 of
// them back; each side is placed against the stream itself.
TEST_F(SourceChangeTest, AToneWhoseStreamEndsIsNotCutOnTheSpeaker) {
    constexpr double kHz[2] = {997.0, 1499.0};
    const std::string recorded = world.root() + "/stopped.wav";
    const std::string tone = world.root() + "/stopped_tone.wav";
    for (const char* command : {R"({"cmd":"setMute","cable":0,"mute":false})",
                                R"({"cmd":"setSend","cable":0,"busId":"bus-0","gainDb":0,"muted":false})",
                                R"({"cmd":"setMonitorBus","busId":"bus-0"})"}) {
        ASSERT_EQ(call(command).rfind("{\"ok\":true", 0), 0u) << command;
    }
    std::mt19937 random{std::random_device{}()};
    for (int round = 0; round < 5; ++round) {
        const std::uint32_t frames = std::uniform_int_distribution<std::uint32_t>(600 * 48, 900 * 48)(random);
        Take cable, speaker;
        ASSERT_TRUE(playedRound(tone, recorded, frames, 1, cable, speaker));
        for (const auto& [name, take] : {std::pair<const char*, const Take*>{"recording side", &cable}, {"speaker", &speaker}}) {
            SCOPED_TRACE(name);
            ToneEnding end;
            ASSERT_TRUE(judgeToneEnding(*take, kHz, end)) << "the tone is not heard";
            const TakeContinuity& judged = end.judged;
            const double at = endAgainstStream(*take, frames);
            std::printf("[ tone stopped after %u ms ] %s: step %.2f, the last 2.5 ms at %.2f of the level, sounds last "
                        "%+.1f frames from the stream's end; %s\n",
                        frames / 48, name, judged.largestStep, end.ending, at, judged.text(take->rate).c_str());
            ASSERT_GT(judged.analysedFrames, take->rate / 10);
            if (std::string(name) == "recording side" || !kJudgeEdges) continue;
            // Up to the stream's last frame, and the few frames the converters ring on after a
            // sudden stop: the limiter's lookahead left inside would end it 120 frames early.
            EXPECT_GT(at, -6.0) << "the speaker does not play the tone's last frames";
            EXPECT_LT(at, 24.0) << "the speaker plays on past the stream's end";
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

// A stereo tone that ends with its own 5 ms fade, played into cable 0 for a random length and
// its stream then ended, through each kind of chain: the speaker ends it as the recording side
// does, its fade whole down to silence. The master limiter's lookahead and the output sink's
// converter held its last 3 ms back (the speaker stopped at three quarters of the level); they
// play out on their own, so the recording side gets no silence for them.
TEST_F(SourceChangeTest, AFadedToneEndsOnTheSpeakerAsOnTheRecordingSide) {
    constexpr double kHz[2] = {997.0, 1499.0};
    const std::string recorded = world.root() + "/faded.wav";
    const std::string tone = world.root() + "/faded_tone.wav";
    for (const char* command : {R"({"cmd":"setMute","cable":0,"mute":false})",
                                R"({"cmd":"setSend","cable":0,"busId":"bus-0","gainDb":0,"muted":false})",
                                R"({"cmd":"setMonitorBus","busId":"bus-0"})"}) {
        ASSERT_EQ(call(command).rfind("{\"ok\":true", 0), 0u) << command;
    }
    std::mt19937 random{std::random_device{}()};
    for (const char* chain : {"", "limiter", "noise_reduction", "voice_changer"}) {
        const std::string name = *chain != 0 ? chain : "empty chain";
        SCOPED_TRACE(name);
        std::string slot;  // the effect's slotId, from the reply that added it
        if (*chain != 0) {
            const std::string reply = call(std::string(R"({"cmd":"addPlugin","cable":0,"typeId":")") + chain +
                                           R"(","instanceId":"end-a"})");
            ASSERT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << reply;
            const std::size_t at = reply.find("\"slotId\":");
            ASSERT_NE(at, std::string::npos) << reply;
            slot = std::to_string(std::stoi(reply.substr(at + 9)));
        }
        for (int round = 0; round < 2; ++round) {
            const std::uint32_t frames = std::uniform_int_distribution<std::uint32_t>(600 * 48, 900 * 48)(random);
            Take cable, speaker;
            ASSERT_TRUE(playedRound(tone, recorded, frames, 240, cable, speaker));
            FadeEnd ends[2];
            for (int side = 0; side < 2; ++side) {
                const Take& take = side == 0 ? cable : speaker;
                std::size_t first = 0, last = 0;
                ASSERT_TRUE(toneSpan(take, 0.005f, first, last)) << "the tone is not heard";
                ends[side] = fadeEnd(take);
                // Inside the tone, up to its fade: no hole on the recording side. (The speaker's
                // device may run short at a stream's end under load; that is time, not sound.)
                const TakeContinuity inside = judgeTake(take, first + take.rate / 10, last - take.rate / 100, kHz, 0.5, 0.5);
                std::printf("[ faded tone, %s, %u ms ] %s: fade %zu frames, its last 0.5 ms at %.2f of the level; inside: "
                            "%s\n",
                            name.c_str(), frames / 48, side == 0 ? "recording side" : "speaker", ends[side].fadeFrames,
                            ends[side].ending, inside.text(take.rate).c_str());
                if (side == 0 && kJudgeEdges) {
                    EXPECT_LT(inside.gapMs(take.rate), 1.0) << "a hole on the recording side";
                }
            }
            // The recording side plays the tone's own fade out.
            EXPECT_LT(ends[0].ending, 0.3);
            if (!kJudgeEdges) continue;
            // A cut leaves the last half millisecond near three quarters of the level, and the
            // fade 150 frames short; the converter's ringing may draw it out by a few.
            EXPECT_LT(ends[1].ending, 0.3) << "the speaker does not end faded";
            EXPECT_GE(ends[1].fadeFrames + 12, ends[0].fadeFrames) << "the speaker's fade is cut short";
            EXPECT_LE(ends[1].fadeFrames, ends[0].fadeFrames + 36) << "the speaker's fade is drawn out";
        }
        if (*chain != 0) {
            const std::string reply = call(R"({"cmd":"removePlugin","cable":0,"slotId":)" + slot + R"(,"instanceId":"end-a"})");
            ASSERT_EQ(reply.rfind("{\"ok\":true", 0), 0u) << reply;
        }
    }
}

}  // namespace
}  // namespace kova::test
