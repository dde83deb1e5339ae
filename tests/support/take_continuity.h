// What a listener would hear wrong in a recorded take of steady tones across a change: the
// largest step (second difference) against the tones' own, the longest stretch of silence, and
// the quietest and loudest 2 ms against the levels expected around the change.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "kova/platform/audio/audio_service_host.h"
#include "sim/cable_driver/lib/wav_file.h"

namespace kova::test {

struct TakeContinuity {
    double largestStep = 0.0;  // against a sine of the loudest expected level at that channel's frequency
    std::size_t longestGapFrames = 0;
    double quietestPeak = 1e9;  // the quietest 2 ms window's peak, against the quieter expected level
    double loudestPeak = 0.0;   // the loudest 2 ms window's peak, against the louder expected level
    std::size_t analysedFrames = 0;
    std::size_t stepAt = 0;  // frames from the start of the judged span
    std::size_t gapAt = 0;   // where the longest gap ends
    std::size_t quietestAt = 0;
    // The sample on either side of every silence of 2 ms or more, against the louder level: a
    // ramp that reaches silence and one that starts from it leave only the ramp's last step.
    double edgeJump = 0.0;

    double gapMs(std::uint32_t rate) const { return rate != 0 ? 1000.0 * static_cast<double>(longestGapFrames) / rate : 0.0; }
    std::string text(std::uint32_t rate) const {
        char line[224];
        const auto ms = [rate](std::size_t frames) { return rate != 0 ? 1000.0 * static_cast<double>(frames) / rate : 0.0; };
        std::snprintf(line, sizeof line,
                      "step %.2f (at %.0f ms), gap %.1f ms (ending at %.0f ms), quietest %.3f (at %.0f ms), loudest %.3f "
                      "over %.0f ms, edge of silence %.4f",
                      largestStep, ms(stepAt), gapMs(rate), ms(gapAt), quietestPeak, ms(quietestAt), loudestPeak,
                      ms(analysedFrames), edgeJump);
        return line;
    }
};

// Interleaved samples of one take.
struct Take {
    std::vector<float> samples;
    std::uint32_t channels = 2;
    std::uint32_t rate = 48000;
    std::size_t frames() const { return channels != 0 ? samples.size() / channels : 0; }
};

inline Take takeOf(const sim::WavAudio& wav) { return Take{wav.samples, wav.channels, wav.sampleRate}; }

// What a stand-in render device played, period after period. A period the stream left short
// (an underrun) is recorded with the frames it had; the device played silence for the rest.
inline Take playedTake(std::u16string_view device) {
    Take take;
    const std::vector<platform::audio_service::PlayedChunk> chunks = platform::audio_service::playedAudio(device);
    std::uint32_t period = 0;
    for (const auto& chunk : chunks) period = std::max(period, chunk.frames);
    for (const auto& chunk : chunks) {
        take.channels = chunk.channels;
        take.rate = chunk.sampleRate;
        take.samples.insert(take.samples.end(), chunk.samples.begin(), chunk.samples.end());
        if (chunk.underrun && chunk.frames < period) {
            take.samples.insert(take.samples.end(), static_cast<std::size_t>(period - chunk.frames) * chunk.channels, 0.0f);
        }
    }
    return take;
}

// As playedTake, and the time between two streams of the device (a stream stopped, another
// started) as the silence the listener heard meanwhile, from the periods' tick times.
inline Take playedTakeWithPauses(std::u16string_view device) {
    Take take;
    const std::vector<platform::audio_service::PlayedChunk> chunks = platform::audio_service::playedAudio(device);
    std::uint32_t period = 0;
    for (const auto& chunk : chunks) period = std::max(period, chunk.frames);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& chunk = chunks[i];
        take.channels = chunk.channels;
        take.rate = chunk.sampleRate;
        if (i > 0 && chunk.sampleRate != 0 && chunk.time100ns > chunks[i - 1].time100ns) {
            const std::uint64_t ticks = chunk.time100ns - chunks[i - 1].time100ns;
            const auto frames = static_cast<std::uint64_t>(static_cast<double>(ticks) * chunk.sampleRate / 1e7);
            // A tick comes a period after the last; more than one and a half is a pause.
            if (frames * 2 > static_cast<std::uint64_t>(period) * 3) {
                take.samples.insert(take.samples.end(), static_cast<std::size_t>(frames - period) * chunk.channels, 0.0f);
            }
        }
        take.samples.insert(take.samples.end(), chunk.samples.begin(), chunk.samples.end());
        if (chunk.underrun && chunk.frames < period) {
            take.samples.insert(take.samples.end(), static_cast<std::size_t>(period - chunk.frames) * chunk.channels, 0.0f);
        }
    }
    return take;
}

// The frames from the first to the last sample above `threshold` on channel 0: where the tone plays.
inline bool toneSpan(const Take& take, float threshold, std::size_t& first, std::size_t& last) {
    const std::size_t frames = take.frames();
    first = frames;
    last = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        if (std::fabs(take.samples[f * take.channels]) <= threshold) continue;
        first = std::min(first, f);
        last = f;
    }
    return first < last;
}

// Frames [from, to) of a take carrying one sine per channel at `hz[channel]` whose level moves
// between `quieter` and `louder` (peak amplitudes).
inline TakeContinuity judgeTake(const Take& take, std::size_t from, std::size_t to, const double* hz, double quieter,
                                double louder, float silence = 1e-4f) {
    TakeContinuity result;
    const std::uint32_t ch = take.channels;
    to = std::min(to, take.frames());
    if (ch == 0 || from + 2 >= to) return result;
    result.analysedFrames = to - from;
    for (std::uint32_t c = 0; c < std::min<std::uint32_t>(ch, 2); ++c) {
        const double own = louder * std::pow(2 * std::sin(std::numbers::pi * hz[c] / take.rate), 2);
        for (std::size_t f = from + 2; f < to; ++f) {
            const double d2 = static_cast<double>(take.samples[f * ch + c]) -
                              2.0 * static_cast<double>(take.samples[(f - 1) * ch + c]) +
                              static_cast<double>(take.samples[(f - 2) * ch + c]);
            if (std::fabs(d2) / own > result.largestStep) {
                result.largestStep = std::fabs(d2) / own;
                result.stepAt = f - from;
            }
        }
    }
    std::size_t gap = 0;
    const auto frameLevel = [&](std::size_t f) {
        double level = 0.0;
        for (std::uint32_t c = 0; c < ch; ++c) level = std::max(level, std::fabs(static_cast<double>(take.samples[f * ch + c])));
        return level;
    };
    for (std::size_t f = from; f < to; ++f) {
        bool silent = true;
        for (std::uint32_t c = 0; c < ch && silent; ++c) silent = std::fabs(take.samples[f * ch + c]) < silence;
        if (!silent && gap >= take.rate / 500 && f - gap > from) {
            result.edgeJump = std::max({result.edgeJump, frameLevel(f) / louder, frameLevel(f - gap - 1) / louder});
        }
        gap = silent ? gap + 1 : 0;
        if (gap > result.longestGapFrames) {
            result.longestGapFrames = gap;
            result.gapAt = f - from;
        }
    }
    const std::size_t window = take.rate / 500;
    for (std::size_t at = from; at + window <= to; at += window / 2) {
        double peak = 0.0;
        for (std::size_t f = at; f < at + window; ++f) peak = std::max(peak, std::fabs(static_cast<double>(take.samples[f * ch])));
        if (peak / quieter < result.quietestPeak) {
            result.quietestPeak = peak / quieter;
            result.quietestAt = at - from;
        }
        result.loudestPeak = std::max(result.loudestPeak, peak / louder);
    }
    return result;
}

}  // namespace kova::test

namespace kova::test {

// The silences of a take between `from` and `to`: runs of frames where every channel is below
// `silence`, shorter runs than half a millisecond aside (two tones pass zero together now and
// then). The longest, the most of them in any one second, and the level on either side of each
// against `louder` (a 5 ms fade into it leaves under 0.01).
struct TakeSilences {
    std::size_t count = 0;
    std::size_t longestFrames = 0;
    std::size_t longestAt = 0;       // where the longest starts, from `from`
    std::size_t worstSecondFrames = 0;  // the most silent frames in any one second
    double edge = 0.0;
    std::string text(std::uint32_t rate) const {
        char line[160];
        const auto ms = [rate](std::size_t frames) { return rate != 0 ? 1000.0 * static_cast<double>(frames) / rate : 0.0; };
        std::snprintf(line, sizeof line, "%zu silences, longest %.1f ms (at %.0f ms), %.1f ms silent in the worst second, edge %.4f",
                      count, ms(longestFrames), ms(longestAt), ms(worstSecondFrames), edge);
        return line;
    }
};

inline TakeSilences judgeSilences(const Take& take, std::size_t from, std::size_t to, double louder, float silence = 1e-4f) {
    TakeSilences result;
    const std::uint32_t ch = take.channels;
    to = std::min(to, take.frames());
    if (ch == 0 || from >= to || take.rate == 0) return result;
    const auto level = [&](std::size_t f) {
        double peak = 0.0;
        for (std::uint32_t c = 0; c < ch; ++c) peak = std::max(peak, std::fabs(static_cast<double>(take.samples[f * ch + c])));
        return peak;
    };
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // start, length
    std::size_t run = 0;
    for (std::size_t f = from; f <= to; ++f) {
        if (f < to && level(f) < static_cast<double>(silence)) {
            ++run;
            continue;
        }
        if (run >= take.rate / 2000 && run > 0) runs.emplace_back(f - run, run);
        run = 0;
    }
    std::size_t window = 0;  // silent frames of the runs that start within the last second
    std::size_t first = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto [start, length] = runs[i];
        ++result.count;
        if (length > result.longestFrames) {
            result.longestFrames = length;
            result.longestAt = start - from;
        }
        if (start > from) result.edge = std::max(result.edge, level(start - 1) / louder);
        if (start + length < to) result.edge = std::max(result.edge, level(start + length) / louder);
        window += length;
        while (first < i && runs[first].first + take.rate <= start + length) window -= runs[first++].second;
        result.worstSecondFrames = std::max(result.worstSecondFrames, std::min<std::size_t>(window, take.rate));
    }
    return result;
}

}  // namespace kova::test
