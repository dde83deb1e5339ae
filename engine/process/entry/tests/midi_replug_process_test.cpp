// A MIDI keyboard pulled out and plugged back within a second while a note is held, with the
// engine program playing its channel: the held note stops, and the keyboard back plays on
// without being chosen again.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/process/entry/tests/engine_process_fixture.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/build_paths.h"
#include "tests/support/wav_tone_level.h"

namespace kova {
namespace {

using test::Child;

// Fixture for one engine and one simulated keyboard. Commands to the engine, the keyboard and the
// cable driver each go through a tool process that has ended before the call returns, so the steps
// of a test happen in the order written.
class MidiReplugProcess : public test::EngineProcessTest {
protected:
    MidiReplugProcess() : EngineProcessTest("{0.0.0.00000000}.{replug-speakers}") {}
    void TearDown() override {
        if (engine && engine->running()) {
            engine->writeStdin("\n");
            engine->wait(30000);
        }
    }
    // Takes the text between "reply " (6 characters) and the end of its line. A client that got no
    // answer yields a string starting "no reply: ", which fails the caller's prefix check and
    // carries the client's output into the message.
    std::string call(const std::string& request) {
        const test::ChildResult r =
            runChild(world, test::simTool("pipe_client"), {test::kEnginePipe, "--request", request});
        const std::size_t at = r.out.find("reply ");
        if (at == std::string::npos) return "no reply: " + r.out;
        return r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
    }
    // midi_tool's first line of output.
    std::string midi(const std::vector<std::string>& args) {
        const test::ChildResult r = runChild(world, test::simTool("midi_tool"), args);
        // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_EQ(r.exitCode, 0u) << r.out;
        return r.out.substr(0, r.out.find('\n'));
    }
    void driver(const std::string& command) {
        const test::ChildResult r = runChild(world, test::simTool("cable_tool"), {"send", command});
        EXPECT_EQ(r.exitCode, 0u) << r.out;
    }
    std::unique_ptr<Child> engine;
};

TEST_F(MidiReplugProcess, AHeldNoteStopsAndTheKeyboardBackPlaysWithoutBeingChosenAgain) {
    engine = startEngine();
    ASSERT_TRUE(engine->running());
    const std::string keys = midi({"plug", "Sim Keys"});
    // The channel is created before it is given a device, a send and its unmuting. Device 0 is the
    // only keyboard plugged in, and it is chosen here once and not again after the replug.
    for (const std::string& command :
         {std::string(R"({"cmd":"createMidiChannel","cable":7})"),
          std::string(R"({"cmd":"setChannelMidiDevice","cable":7,"device":0})"),
          std::string(R"({"cmd":"setSend","cable":7,"busId":"bus-7","gainDb":0,"muted":false})"),
          std::string(R"({"cmd":"setMute","cable":7,"mute":false})")}) {
        const std::string reply = call(command);
        ASSERT_EQ(reply.rfind(R"({"ok":true)", 0), 0u) << command << " " << reply;
    }
    const std::string take = world.root() + "/replug.wav";
    driver("capture-start 7 record=" + take);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // 0x45 is note 69, 440 Hz. No note-off (80:45) is ever sent, so the note can only end through
    // the unplug.
    midi({"play", keys, "0", "90:45:64"});  // A4, held
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    midi({"unplug", keys});
    // Later notes go to the name the replug printed, not to the old one.
    const std::string back = midi({"replug", keys});
    ASSERT_FALSE(back.empty());
    // Leaves a silent stretch between the unplug at about 0.7 s and the next note at about 1.7 s,
    // which the 1.1 to 1.4 s window below measures.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    midi({"play", back, "600", "90:48:64", "80:48:00"});  // C5 on the keyboard back
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    driver("capture-stop 7");
    EXPECT_TRUE(engine->running()) << engine->output();

    sim::WavAudio audio;
    std::string error;
    ASSERT_TRUE(sim::readWavFile(take, audio, error)) << error;
    const std::size_t frames = audio.frames();
    const std::size_t rate = audio.sampleRate;
    // Times are counted from the first audible frame, as the recording starts well before the
    // note. The index is a frame, so it is multiplied by the channel count to reach the first
    // channel's sample.
    std::size_t onset = 0;
    while (onset < frames && std::fabs(audio.samples[onset * audio.channels]) < 0.01f) ++onset;
    // A recording that never gets loud leaves onset at frames and fails here, before a window is
    // read.
    ASSERT_LT(onset + 2 * rate, frames) << "no note on the recording side";
    EXPECT_GT(test::wavToneAmplitude(audio, 440.0, onset + rate / 5, onset + rate / 2), 0.05) << "the held note";
    // Past the unplug (about 0.7 s in) and before the keyboard back plays: silent.
    EXPECT_LT(test::wavToneAmplitude(audio, 440.0, onset + rate * 11 / 10, onset + rate * 14 / 10), 0.005)
        << "the held note still sounds after its keyboard went away";
    // The start of C5 depends on how fast the tool processes launch, so a 0.2 s window slides in
    // 0.05 s steps and the loudest result counts. At 48000 Hz that is 9600 frames moved by 2400.
    double c5 = 0.0;
    for (std::size_t from = onset + rate * 14 / 10; from + rate / 5 < frames; from += rate / 20)
        c5 = std::max(c5, test::wavToneAmplitude(audio, 523.25, from, from + rate / 5));
    EXPECT_GT(c5, 0.05) << "the keyboard back is not heard";
}

}  // namespace
}  // namespace kova
