// A stand-in keyboard played into the engine program from another process: the arpeggio is
// heard on the recording side of the bus the MIDI channel is sent to, pulling the keyboard out
// mid-note silences the held note at once, and a control surface's events come back over the
// control pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/process/entry/tests/engine_process_fixture.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/sim_world.h"
#include "tests/support/wav_tone_level.h"

namespace kova {
namespace {

using test::Child;
using test::wavToneAmplitude;

const std::string kKeyboardSpeakers = "{0.0.0.00000000}.{keyboard-speakers}";

class MidiKeyboardProcess : public test::EngineProcessTest {
protected:
    MidiKeyboardProcess() : EngineProcessTest(kKeyboardSpeakers) {}
    void TearDown() override {
        if (engine && engine->running()) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
    }
    std::string request(const std::string& json) {
        const std::string out = runChild(world, test::simTool("pipe_client"), {test::kEnginePipe, "--request", json}).out;
        const std::size_t at = out.find("reply ");
        if (at == std::string::npos) return "no reply: " + out;
        return out.substr(at + 6, out.find('\n', at) - at - 6);
    }
    // The first line a sim tool printed.
    std::string tool(const std::string& name, const std::vector<std::string>& args) {
        const test::ChildResult result = runChild(world, test::simTool(name), args);
        EXPECT_EQ(result.exitCode, 0u) << name << ": " << result.out;
        return result.out.substr(0, result.out.find('\n'));
    }

    std::unique_ptr<Child> engine;
};

TEST_F(MidiKeyboardProcess, AnArpeggioIsHeardAndAPullSilencesTheHeldNote) {
    engine = startEngine();
    ASSERT_TRUE(engine->running());
    const std::string keys = tool("midi_tool", {"plug", "Sim Keys", "--path", "\\\\?\\usb#sim-keys"});
    const std::string faders = tool("midi_tool", {"plug", "Sim Faders"});
    EXPECT_EQ(request(R"({"cmd":"listMidiDevices"})"),
              R"({"ok":true,"data":[{"index":0,"name":"Sim Keys","interfaceId":"\\\\?\\usb#sim-keys"},)"
              R"({"index":1,"name":"Sim Faders","interfaceId":""}]})");
    for (const char* command :
         {R"({"cmd":"createMidiChannel","cable":7})", R"({"cmd":"setChannelMidiDevice","cable":7,"device":0})",
          R"({"cmd":"setSend","cable":7,"busId":"bus-7","gainDb":0,"muted":false})",
          R"({"cmd":"setMute","cable":7,"mute":false})", R"({"cmd":"setControlSurfaceDevice","device":1})"}) {
        EXPECT_EQ(request(command).rfind("{\"ok\":true", 0), 0u) << command << ": " << request(command);
    }
    const std::string recorded = world.root() + "/keyboard.wav";
    tool("cable_tool", {"send", "capture-start 7 record=" + recorded});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // C4 E4 G4 for 150 ms each with 150 ms between, then C5 held; pulled out 1.5 s after the
    // first note, with the driver's close notification.
    tool("midi_tool", {"play", keys, "150", "90:3c:64", "80:3c:00", "90:40:64", "80:40:00", "90:43:64", "80:43:00",
                       "90:48:64", "wait:450", "unplug-close"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    tool("cable_tool", {"send", "capture-stop 7"});

    tool("midi_tool", {"play", faders, "1", "b0:07:40", "b0:07:41", "b0:0a:00"});
    const std::string expected = R"({"ok":true,"data":[{"status":176,"data1":7,"data2":64},)"
                                 R"({"status":176,"data1":7,"data2":65},{"status":176,"data1":10,"data2":0}]})";
    std::string events;
    for (int i = 0; i < 50 && events != expected; ++i) {
        // The layer's port thread may still be delivering them.
        const std::string more = request(R"({"cmd":"getMidiControlEvents"})");
        if (more != R"({"ok":true,"data":[]})") events = more;
        else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(events, expected);

    sim::WavAudio wav;
    std::string error;
    ASSERT_TRUE(sim::readWavFile(recorded, wav, error)) << error;
    ASSERT_GT(wav.channels, 0u);
    const std::size_t frames = wav.samples.size() / wav.channels;
    std::size_t onset = 0;
    while (onset < frames && std::fabs(wav.samples[onset * wav.channels]) < 0.01f) ++onset;
    const std::size_t ms = wav.sampleRate / 1000;
    ASSERT_LT(onset + 2100 * ms, frames) << "no arpeggio on the bus, or too short a recording";
    const double notes[] = {261.63, 329.63, 392.00, 523.25};
    for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t from = onset + k * 300 * ms + 20 * ms;
        const std::size_t to = from + 100 * ms;
        const double own = wavToneAmplitude(wav, notes[k], from, to);
        EXPECT_GT(own, 0.005) << k;
        for (std::size_t other = 0; other < 4; ++other) {
            if (other != k) {
                EXPECT_GT(own, 2.0 * wavToneAmplitude(wav, notes[other], from, to)) << k << " " << other;
            }
        }
    }
    // Held until the pull; released within a block of it (the close notification is noticed at
    // once, the next block carries the reset burst) and silent after the release. The margins
    // leave room for the tool's own timing on a loaded machine.
    const auto peak = [&](std::size_t fromMs, std::size_t toMs) {
        float p = 0.0f;
        for (std::size_t i = onset + fromMs * ms; i < std::min(frames, onset + toMs * ms); ++i)
            p = std::max(p, std::fabs(wav.samples[i * wav.channels]));
        return p;
    };
    EXPECT_GT(wavToneAmplitude(wav, notes[3], onset + 1000 * ms, onset + 1400 * ms), 0.005) << "still held";
    const float held = peak(1300, 1450);
    EXPECT_LT(peak(1600, 1625), 0.25f * held) << "released after the pull";
    EXPECT_LT(peak(1850, 2100), 0.001f) << "silent after the release";
}

}  // namespace
}  // namespace kova
