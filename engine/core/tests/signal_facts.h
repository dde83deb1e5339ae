// What a recorded signal holds: its level, its frequency, its longest gap and the samples
// that leave the sine it follows.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <string_view>
#include <vector>

#include "kova/platform/audio/audio_service_host.h"

namespace kova::test {

struct SignalFacts {
    double peakDb = -200.0;
    double hz = 0.0;
    // The frequency within the stretches of sound between gaps: a stretch of silence between
    // them (a recording side's cushion after it ran dry) does not lower it, a wrong rate does.
    double soundHz = 0.0;
    double soundDb = -200.0;  // peakDb over the frames outside gaps
    std::size_t longestQuiet = 0;  // frames of a run with |x| < 1e-4 between the first and last sound
    std::size_t soundFrames = 0;
    std::size_t glitches = 0;  // samples off the sine through their two predecessors
};

// Facts over the part between the first and last sound, leaving out `trim` frames at both ends.
inline SignalFacts analyse(const std::vector<float>& x, std::uint32_t rate, std::size_t trim) {
    SignalFacts facts;
    std::size_t first = 0;
    while (first < x.size() && std::fabs(x[first]) < 1e-4f) ++first;
    std::size_t last = x.size();
    while (last > first && std::fabs(x[last - 1]) < 1e-4f) --last;
    if (last <= first + 2 * trim) return facts;
    first += trim;
    last -= trim;
    facts.soundFrames = last - first;
    double sumSquares = 0.0;
    std::size_t quiet = 0;
    // Rising zero crossings, placed between samples by linear interpolation: the frequency is
    // whole cycles over the time they span, not a crossing count over a window.
    std::size_t cycles = 0;
    double firstCrossing = -1.0;
    double lastCrossing = -1.0;
    // The same per stretch of sound; a gap is a quiet run of kGapFrames or more.
    constexpr std::size_t kGapFrames = 16;
    std::size_t soundCycles = 0;
    double soundSpan = 0.0;
    std::size_t stretchCycles = 0;
    double stretchFirst = -1.0;
    double stretchLast = -1.0;
    double pendingCrossing = -1.0;
    std::size_t gapFrames = 0;
    const auto endStretch = [&] {
        if (stretchCycles > 0) {
            soundCycles += stretchCycles;
            soundSpan += stretchLast - stretchFirst;
        }
        stretchCycles = 0;
        stretchFirst = -1.0;
    };
    for (std::size_t i = first; i < last; ++i) {
        sumSquares += static_cast<double>(x[i]) * static_cast<double>(x[i]);
        if (i > first && x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double a = static_cast<double>(x[i - 1]);
            const double b = static_cast<double>(x[i]);
            const double at = static_cast<double>(i - 1) + a / (a - b);
            if (firstCrossing < 0.0) {
                firstCrossing = at;
            } else {
                ++cycles;
            }
            lastCrossing = at;
            // A step from sound into silence is no crossing: it counts once the sound goes on.
            pendingCrossing = at;
        }
        quiet = std::fabs(x[i]) < 1e-4f ? quiet + 1 : 0;
        if (quiet == 0 && pendingCrossing >= 0.0) {
            if (stretchFirst < 0.0) {
                stretchFirst = pendingCrossing;
            } else {
                ++stretchCycles;
            }
            stretchLast = pendingCrossing;
            pendingCrossing = -1.0;
        }
        if (quiet == kGapFrames) {
            pendingCrossing = -1.0;
            endStretch();
            gapFrames += kGapFrames;
        } else if (quiet > kGapFrames) {
            ++gapFrames;
        }
        facts.longestQuiet = std::max(facts.longestQuiet, quiet);
    }
    endStretch();
    if (soundSpan > 0.0) facts.soundHz = static_cast<double>(soundCycles) * rate / soundSpan;
    const double rms = std::sqrt(sumSquares / static_cast<double>(last - first));
    facts.peakDb = 20.0 * std::log10(rms * std::numbers::sqrt2);
    // Quiet frames add next to nothing to the sum: only the count of frames changes.
    if (last - first > gapFrames) {
        const double soundRms = std::sqrt(sumSquares / static_cast<double>(last - first - gapFrames));
        facts.soundDb = 20.0 * std::log10(soundRms * std::numbers::sqrt2);
    }
    if (cycles > 0) facts.hz = static_cast<double>(cycles) * rate / (lastCrossing - firstCrossing);
    // A sine follows x[i] = 2 cos(w) x[i-1] - x[i-2]; a jump or a hole leaves a residual.
    if (facts.hz > 0.0) {
        const double k = 2.0 * std::cos(2.0 * std::numbers::pi * facts.hz / rate);
        for (std::size_t i = first + 2; i < last; ++i) {
            const double residual =
                static_cast<double>(x[i]) - k * static_cast<double>(x[i - 1]) + static_cast<double>(x[i - 2]);
            if (std::fabs(residual) > 0.002) ++facts.glitches;
        }
    }
    return facts;
}

// Left channel of everything the stand-in render device played, in order.
inline std::vector<float> playedLeftOf(std::u16string_view device, std::uint32_t* rate) {
    std::vector<float> out;
    for (const platform::audio_service::PlayedChunk& chunk : platform::audio_service::playedAudio(device)) {
        if (chunk.channels == 0) continue;
        *rate = chunk.sampleRate;
        for (std::size_t i = 0; i + chunk.channels <= chunk.samples.size(); i += chunk.channels) {
            out.push_back(chunk.samples[i]);
        }
    }
    return out;
}

}  // namespace kova::test
