#include "engine/core/nodes/capture_source_node.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kova {

namespace {

// Device frames a backlog may reach before it is cut back: 12500 frames (about a quarter
// of a second) beyond the cushion, twice over.
constexpr std::uint64_t kBacklogFrames = 12500;

}  // namespace

void CaptureTrimFade::reserve() {
    const std::size_t samples = static_cast<std::size_t>(kMaxFadeFrames) * kMaxChannels;
    if (old_.size() != samples) old_.assign(samples, 0.0f);
}

void CaptureTrimFade::begin(const ByteRing& ring, std::uint32_t dropBytes, std::uint32_t channels,
                            std::uint32_t rate, std::uint32_t generation) {
    frames_ = 0;
    if (channels == 0 || channels > kMaxChannels || rate == 0 || old_.empty() || ring.data == nullptr) return;
    const std::uint32_t frameBytes = channels * static_cast<std::uint32_t>(sizeof(float));
    const std::uint32_t queued = std::min(ring.unreadBytes(), ring.capacity);
    // Frames after the cut: the crossing needs them as much as the old ones.
    if (dropBytes == 0 || dropBytes >= queued) return;
    const std::uint32_t wanted = std::min(std::max(rate * kCaptureTrimFadeMs / 1000u, 1u), kMaxFadeFrames);
    const std::uint32_t frames = std::min(wanted, queued / frameBytes);
    if (frames == 0) return;
    const std::uint32_t bytes = frames * frameBytes;
    const std::uint32_t offset = ring.readCount.load(std::memory_order_relaxed) & ring.mask;
    const std::uint32_t first = std::min(ring.capacity - offset, bytes);
    auto* dst = reinterpret_cast<std::uint8_t*>(old_.data());
    std::memcpy(dst, ring.data + offset, first);
    if (first < bytes) std::memcpy(dst + first, ring.data, bytes - first);
    frames_ = frames;
    done_ = 0;
    channels_ = channels;
    generation_ = generation;
}

void CaptureTrimFade::apply(float* frames, std::uint32_t count, std::uint32_t channels, std::uint32_t generation) {
    if (frames_ == 0) return;
    // Another stream or layout: what was kept is not its continuation.
    if (channels != channels_ || generation != generation_) {
        frames_ = 0;
        return;
    }
    const float step = 1.0f / static_cast<float>(frames_);
    const std::uint32_t n = std::min(count, frames_ - done_);
    for (std::uint32_t f = 0; f < n; ++f) {
        const float g = static_cast<float>(done_ + f + 1) * step;
        float* y = frames + static_cast<std::size_t>(f) * channels;
        const float* old = old_.data() + static_cast<std::size_t>(done_ + f) * channels;
        for (std::uint32_t c = 0; c < channels; ++c) y[c] = old[c] + g * (y[c] - old[c]);
    }
    done_ += n;
    if (done_ >= frames_) frames_ = 0;
}

void CaptureSourceNode::shapeLevel(std::uint32_t n, std::uint32_t channels, std::uint32_t rate, std::uint32_t left,
                                   bool stopped) {
    const std::uint32_t fadeFrames = std::max(1u, rate * kCaptureLevelFadeMs / 1000u);
    float* x = scratch_.data();
    // Less than a fade's length left behind this period: the device has stopped giving (or is
    // late), and the level reaches silence at the last frame there is, on a period's boundary
    // or within one; a stopped stream ends with this period. A late device that catches up
    // fades in again from where the level stands.
    const std::uint64_t ahead = stopped ? 0u : left;
    const bool draining = stopped || left < fadeFrames;
    const float up = 1.0f / static_cast<float>(fadeFrames);
    const float from = resumeGain_;
    // Silence a little before the last frame: a converter after the node keeps its last few
    // input frames back until more come, which a stopped device never sends.
    const std::uint32_t margin = std::min(rate / 500u, n / 2u);
    const double span = std::max(1.0, static_cast<double>(n) + static_cast<double>(ahead) - margin);
    for (std::uint32_t f = 0; f < n; ++f) {
        if (draining) {
            resumeGain_ = static_cast<float>(std::max(0.0, static_cast<double>(from) * (1.0 - static_cast<double>(f + 1) / span)));
        } else if (resumeGain_ < 1.0f) {
            resumeGain_ = std::min(resumeGain_ + up, 1.0f);
        } else {
            break;
        }
        for (std::uint32_t c = 0; c < channels; ++c) x[static_cast<std::size_t>(f) * channels + c] *= resumeGain_;
    }
    if (draining && ahead == 0) resumeGain_ = 0.0f;
}

CaptureSourceNode::CaptureSourceNode(const CaptureFeed& feed, const float* driftAdjust, bool levelFades)
    : feed_(feed), driftAdjust_(driftAdjust), levelFades_(levelFades) {}

bool CaptureSourceNode::prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) {
    channels_ = channels != 0 ? channels : 2u;
    sampleRate_ = sampleRate;
    maxBlockFrames_ = maxBlockFrames != 0 ? maxBlockFrames : 4096u;
    scratch_.assign(static_cast<std::size_t>(maxBlockFrames_) * kMaxCaptureChannels, 0.0f);
    trimFade_.reserve();
    return true;
}

void CaptureSourceNode::setCapture(const CaptureFeed& feed) {
    feed_ = feed;
    primed_ = false;
    fraction_ = 0.0;
    lastGeneration_ = feed.generation != nullptr ? feed.generation->load(std::memory_order_acquire) : 0u;
    graceFrames_ = sampleRate_ != 0 ? 2u * sampleRate_ : 96000u;
    trimFade_.cancel();
}

void CaptureSourceNode::process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) {
    (void)inputs;
    (void)inputCount;
    const std::uint32_t frames = std::min(out.frames, maxBlockFrames_);
    out.frames = 0;
    if (out.data == nullptr || channels_ == 0 || frames == 0 || !feed_.present()) return;
    if (scratch_.empty() || out.channels != channels_) return;
    const std::uint32_t rate = feed_.sampleRate->load(std::memory_order_acquire);
    const std::uint32_t inChannels = feed_.channels->load(std::memory_order_acquire);
    if (rate == 0 || inChannels < 1 || inChannels > kMaxCaptureChannels) return;
    ByteRing& ring = *feed_.ring;

    const bool ratesDiffer = sampleRate_ != 0 && rate != sampleRate_;
    const std::uint64_t maxDev =
        ratesDiffer ? static_cast<std::uint64_t>(maxBlockFrames_) * rate / sampleRate_ + 1u : maxBlockFrames_;

    // Pacing: how many device frames this period is worth.
    float drift = driftAdjust_ != nullptr ? *driftAdjust_ : 0.0f;
    if (!(std::fabs(drift) < kMaxDrift)) drift = 0.0f;
    std::uint32_t toRead = frames;
    if ((ratesDiffer || drift != 0.0f) && sampleRate_ != 0) {
        double pos = static_cast<double>(rate) * frames /
                         ((1.0 + static_cast<double>(drift)) * static_cast<double>(sampleRate_)) +
                     fraction_;
        if (pos < 0.0) pos = 0.0;
        if (pos >= static_cast<double>(maxBlockFrames_)) {
            toRead = maxBlockFrames_;
            fraction_ = std::min(pos - static_cast<double>(maxBlockFrames_), static_cast<double>(maxDev));
        } else {
            const double whole = std::floor(pos);
            toRead = static_cast<std::uint32_t>(whole);
            fraction_ = pos - whole;
        }
    }

    // A reopened stream: what the ring holds belongs to the old one.
    const std::uint32_t generation = feed_.generation->load(std::memory_order_acquire);
    if (generation != lastGeneration_) {
        lastGeneration_ = generation;
        ring.readCount.store(ring.writeCount.load(std::memory_order_acquire), std::memory_order_release);
        fraction_ = 0.0;
        primed_ = false;
        trimFade_.cancel();
    }

    const std::uint64_t frameBytes = static_cast<std::uint64_t>(inChannels) * sizeof(float);
    const std::uint64_t keep =
        maxDev * frameBytes + feed_.doublePeriodBytes->load(std::memory_order_acquire) / 2u;
    const std::uint64_t limit = 2u * (kBacklogFrames * frameBytes + keep);
    std::uint64_t queued = std::min(ring.unreadBytes(), ring.capacity);
    bool trimmed = false;
    if (queued > limit) {
        const std::uint64_t drop = std::min((queued - keep) / frameBytes * frameBytes, queued);
        trimFade_.begin(ring, static_cast<std::uint32_t>(drop), inChannels, rate, generation);
        ring.readCount.store(ring.readCount.load(std::memory_order_relaxed) + static_cast<std::uint32_t>(drop),
                             std::memory_order_release);
        droppedFrames_.fetch_add(drop / frameBytes, std::memory_order_relaxed);
        if (graceFrames_ == 0) trimEvents_.fetch_add(1, std::memory_order_relaxed);
        fraction_ = 0.0;
        trimmed = true;
        queued -= drop;
    }

    if (!primed_) {
        if (queued < keep) return;
        primed_ = true;
        resumeGain_ = 0.0f;  // a device that starts or comes back fades in
    }
    // Nothing is due this period (a block shorter than one device frame): not an underrun.
    if (toRead == 0) return;

    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(queued / frameBytes, toRead));
    if (n > 0) {
        ring.read(reinterpret_cast<std::uint8_t*>(scratch_.data()), static_cast<std::uint32_t>(n * frameBytes));
    }
    if (n < toRead) {
        if (!trimmed) {
            underrunFrames_.fetch_add(toRead - n, std::memory_order_relaxed);
            if (!underrunLatched_) {
                underrunLatched_ = true;
                if (graceFrames_ == 0) underrunEvents_.fetch_add(1, std::memory_order_relaxed);
            }
        }
    } else {
        underrunLatched_ = false;
    }
    if (n == 0) {
        primed_ = false;
        return;
    }
    trimFade_.apply(scratch_.data(), n, inChannels, generation);
    // A stream that stopped delivering plays its last period faded out, and what is left of it
    // is dropped: a cushion played on would end in a cut again.
    const bool stopped = levelFades_ && feed_.recovering != nullptr && feed_.recovering->load(std::memory_order_acquire);
    if (levelFades_) {
        const std::uint32_t left = trimmed ? ~0u : static_cast<std::uint32_t>(queued / frameBytes - n);
        shapeLevel(n, inChannels, rate, left, stopped);
    }
    if (stopped) {
        ring.readCount.store(ring.writeCount.load(std::memory_order_acquire), std::memory_order_release);
        primed_ = false;
    }

    // Capture channels onto graph channels; folded channels are added without normalising.
    const float* in = scratch_.data();
    float* dst = out.data;
    const std::uint32_t D = channels_;
    const std::uint32_t S = inChannels;
    if (S == D) {
        std::memcpy(dst, in, static_cast<std::size_t>(n) * S * sizeof(float));
    } else if (D < S) {
        for (std::uint32_t f = 0; f < n; ++f) {
            const float* x = in + static_cast<std::size_t>(f) * S;
            float* y = dst + static_cast<std::size_t>(f) * D;
            for (std::uint32_t d = 0; d < D; ++d) y[d] = x[d];
            for (std::uint32_t s = D; s < S; ++s) y[s % D] += kFoldGain * x[s];
        }
    } else {
        for (std::uint32_t f = 0; f < n; ++f) {
            const float* x = in + static_cast<std::size_t>(f) * S;
            float* y = dst + static_cast<std::size_t>(f) * D;
            for (std::uint32_t c = 0; c < S; ++c) y[c] = x[c];
            for (std::uint32_t c = S; c < D; ++c) y[c] = 0.0f;
            if (S == 1) y[1] = x[0];
        }
    }
    out.frames = n;

    if (graceFrames_ != 0) {
        std::uint64_t graphFrames = n;
        if (ratesDiffer) graphFrames = (static_cast<std::uint64_t>(sampleRate_) * n + rate - 1u) / rate;
        graceFrames_ = graphFrames >= graceFrames_ ? 0u : graceFrames_ - static_cast<std::uint32_t>(graphFrames);
    }
}

}  // namespace kova
