// A tone through a cable of the world: what its recording side carries of a tone played into
// its playback side, and an engine that carries it (the development engine in console mode
// with the demo session, which sends cable 0 to the bus its recording side carries).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/build_paths.h"
#include "tests/support/sim_world.h"
#include "tests/support/wav_tone_level.h"

namespace kova::test {

// The level of a `hz` tone on the cable's recording side over half a second; 0 when nothing
// could be recorded.
inline double cableToneLevel(const SimWorld& world, unsigned cable, double hz) {
    const std::string take = world.root() + "/cable" + std::to_string(cable) + ".wav";
    if (runChild(world, simTool("cable_tool"), {"record", std::to_string(cable), "--out", take, "--seconds", "0.5"})
            .exitCode != 0)
        return 0.0;
    sim::WavAudio wav;
    std::string error;
    if (!sim::readWavFile(take, wav, error) || wav.channels == 0) return 0.0;
    const std::size_t frames = wav.samples.size() / wav.channels;
    return loudestToneAmplitude(wav, hz, 0, frames, wav.sampleRate / 20);
}

// The user's engine session made the demo one.
inline void useDemoSession(const SimWorld& world) {
    const std::string data = world.hostPath("C:\\Users\\user\\AppData\\Local\\KOVA");
    std::filesystem::create_directories(data);
    std::filesystem::copy_file(sourceTreeDir() + "/scripts/demo_session.ndjson", data + "/engine_session.ndjson",
                               std::filesystem::copy_options::overwrite_existing);
}

// The development engine in console mode from `windowsPath` of the world, running once it
// says so; empty when it did not come up.
inline std::unique_ptr<Child> startConsoleEngine(const SimWorld& world, const std::string& windowsPath) {
    const std::string host = world.hostPath(windowsPath);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::error_code linked;
    std::filesystem::remove(host, linked);
    std::filesystem::create_hard_link(devEngine(), host, linked);
    if (linked) std::filesystem::copy_file(devEngine(), host, std::filesystem::copy_options::overwrite_existing);
    useDemoSession(world);
    ChildOptions options;
    options.closeStdin = false;
    auto engine = std::make_unique<Child>(world, host, std::vector<std::string>{"--console"}, options);
    if (!engine->waitForOutput("Engine running. Press Enter to stop...\n", 60000)) return nullptr;
    return engine;
}

// True when a 440 Hz tone played into the cable comes back from its recording side within 30 s
// through a console engine started for it (stopped again); `engineOutput` tells what it said.
inline bool toneThroughCable(const SimWorld& world, unsigned cable, std::string& engineOutput) {
    const std::unique_ptr<Child> engine = startConsoleEngine(world, "C:\\Tools\\kova_engine.exe");
    if (!engine) return false;
    Child tone(world, simTool("cable_tool"), {"play", std::to_string(cable), "--tone", "440", "--seconds", "60"});
    bool heard = false;
    for (int attempt = 0; attempt < 60 && !heard; ++attempt) heard = cableToneLevel(world, cable, 440.0) > 0.1;
    engine->writeStdin("\n");
    engine->wait(30000);
    engineOutput = engine->output();
    return heard;
}

}  // namespace kova::test
