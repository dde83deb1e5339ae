// How long a restarted cable driver keeps cable 0 silent: a 440 Hz tone played into the cable
// as soon as the driver's new instance takes a stream, and recorded back from its recording
// side. Needs the stand-in driver's library (kova_cable_driver).
#pragma once

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "sim/cable_driver/lib/driver_control.h"
#include "sim/cable_driver/lib/wav_file.h"
#include "tests/support/wav_tone_level.h"

namespace kova::test {

// Milliseconds from the moment the driver takes the stream until the tone is back (-1: not
// within two seconds). The stand-in driver records only what the engine delivers, so the time
// the take falls short of two seconds is time the engine was not there yet. `sinceMs` (when
// given) receives the time from `since` instead.
inline double toneSilenceAfterDriverRestart(const std::string& take, double* sinceMs = nullptr,
                                            std::chrono::steady_clock::time_point since = {}) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
        // The driver's old instance may still answer for a moment after the restart began; a
        // take it ends before it is stopped is tried again on the one that follows.
        sim::DriverControl control;
        if (!(control.connect(100) && sim::DriverControl::isOk(control.send("render-start 0 source=tone:440")) &&
              sim::DriverControl::isOk(control.send("capture-start 0 record=" + take)))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const bool stopped = sim::DriverControl::isOk(control.send("capture-stop 0"));
        const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        control.send("render-stop 0");
        if (!stopped) continue;
        sim::WavAudio wav;
        std::string error;
        if (!sim::readWavFile(take, wav, error) || wav.channels == 0 || wav.sampleRate == 0) return -1;
        std::size_t onset = 0;
        while (onset < wav.frames() && std::fabs(wav.samples[onset * wav.channels]) < 0.05f) ++onset;
        if (onset + wav.sampleRate / 10 > wav.frames()) return -1;
        if (wavToneAmplitude(wav, 440.0, onset, onset + wav.sampleRate / 10) < 0.3) return -1;
        const double missing = ran - static_cast<double>(wav.frames()) / wav.sampleRate;
        const double silence = 1000.0 * (missing + static_cast<double>(onset) / wav.sampleRate);
        if (sinceMs != nullptr) *sinceMs = silence + 1000.0 * std::chrono::duration<double>(from - since).count();
        return silence;
    }
    return -1;
}

}  // namespace kova::test
