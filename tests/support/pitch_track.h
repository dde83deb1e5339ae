// A recorded tone's pitch over time: its rising zero crossings, placed between samples, give a
// frequency for every block of 10 ms; a pair of crossings with silence between them is no
// period (a pause is judged as a gap, not as a pitch).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kova::test {

struct PitchBlock {
    std::size_t from = 0;  // the block's first frame
    double hz = 0.0;       // 0 where the block holds no whole period of sound
    bool pause = false;    // the block holds a silence (its pitch is that of the sound around it)
};

// One channel of interleaved samples, frames [from, to), in blocks of `blockFrames`.
inline std::vector<PitchBlock> pitchTrack(const std::vector<float>& samples, std::uint32_t channels, std::uint32_t channel,
                                          std::uint32_t rate, std::size_t from, std::size_t to,
                                          std::size_t blockFrames, float silence = 1e-4f) {
    std::vector<PitchBlock> blocks;
    const std::size_t frames = channels != 0 ? samples.size() / channels : 0;
    to = std::min(to, frames);
    if (channels == 0 || channel >= channels || blockFrames == 0 || from + 1 >= to) return blocks;
    const auto at = [&](std::size_t f) { return static_cast<double>(samples[f * channels + channel]); };
    constexpr std::size_t kGapFrames = 16;
    for (std::size_t block = from; block + blockFrames <= to; block += blockFrames) {
        bool pause = false;
        double last = -1.0;
        double span = 0.0;
        std::size_t periods = 0;
        std::size_t quiet = 0;
        bool gapSinceLast = false;
        for (std::size_t f = std::max<std::size_t>(block, 1); f < block + blockFrames; ++f) {
            quiet = std::fabs(at(f)) < static_cast<double>(silence) ? quiet + 1 : 0;
            if (quiet >= kGapFrames) gapSinceLast = pause = true;
            // A step from sound into exact silence, or out of it, is no crossing.
            if (!(at(f - 1) < 0.0 && at(f) > 0.0)) continue;
            // Nor is a sign change of what is left inside a silence.
            if (std::fabs(at(f - 1)) < static_cast<double>(silence) && std::fabs(at(f)) < static_cast<double>(silence)) continue;
            const double crossing = static_cast<double>(f - 1) + at(f - 1) / (at(f - 1) - at(f));
            // Periods count only within a stretch of sound.
            if (last >= 0.0 && !gapSinceLast) {
                span += crossing - last;
                ++periods;
            }
            last = crossing;
            gapSinceLast = false;
        }
        PitchBlock b;
        b.from = block;
        b.pause = pause;
        if (periods > 0 && span > 0.0) b.hz = static_cast<double>(periods) * rate / span;
        blocks.push_back(b);
    }
    return blocks;
}

struct PitchJudgement {
    double worstShare = 0.0;  // the largest |hz / expected - 1| of a block outside the spared span
    std::size_t worstAt = 0;  // that block's first frame
    std::size_t judged = 0;   // blocks with a pitch
};

// Blocks that start inside [spareFrom, spareTo) are not judged (a crossfade the change may have).
inline PitchJudgement judgePitch(const std::vector<PitchBlock>& blocks, double expectedHz, std::size_t spareFrom = 0,
                                 std::size_t spareTo = 0) {
    PitchJudgement j;
    for (const PitchBlock& b : blocks) {
        if (b.hz <= 0.0) continue;
        if (b.from >= spareFrom && b.from < spareTo) continue;
        ++j.judged;
        const double share = std::fabs(b.hz / expectedHz - 1.0);
        if (share > j.worstShare) {
            j.worstShare = share;
            j.worstAt = b.from;
        }
    }
    return j;
}

}  // namespace kova::test
