#include "engine/core/render/cable_path_fade.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>

namespace kova {

namespace {

// The chain's level against its input is followed over about this long.
constexpr double kLevelSeconds = 0.05;
// A bridge never plays louder than this against the source.
constexpr float kMaxBridgeGain = 4.0f;
constexpr double kSilentEnergy = 1e-12;

}  // namespace

void CablePathFader::prepare(std::uint32_t channels, std::uint32_t maxBlockFrames, std::uint32_t sampleRate) {
    rate_ = sampleRate != 0 ? sampleRate : 48000u;
    const std::uint32_t frames = kCablePathHistoryFrames + maxBlockFrames + 2u;
    if (channels == channels_ && frames == historyFrames_ && !history_.empty()) return;
    channels_ = channels;
    historyFrames_ = frames;
    history_.assign(static_cast<std::size_t>(frames) * channels, 0.0f);
    writePos_ = 0;
    weight_ = 1.0f;
    delay_ = targetDelay_;
    glideLength_ = 0;
    holdFrames_ = 0;
    std::fill(std::begin(chainEnergy_), std::end(chainEnergy_), 0.0);
    std::fill(std::begin(dryEnergy_), std::end(dryEnergy_), 0.0);
}

void CablePathFader::setPath(std::uint32_t latency, bool changed) {
    targetDelay_ = std::min(latency, kCablePathHistoryFrames);
    if (weight_ == 1.0f) {
        // Nothing bridges this cable: the new chain plays as it comes.
        delay_ = targetDelay_;
        glideLength_ = 0;
        holdFrames_ = 0;
        return;
    }
    // The new chain's first `latency` frames are what its delay lines held, not the signal.
    if (changed) holdFrames_ = std::max(holdFrames_, latency);
}

void CablePathFader::appendResidentRegions(std::vector<ResidentRegion>& regions) const {
    if (!history_.empty()) regions.push_back({history_.data(), history_.size() * sizeof(float)});
}

void CablePathFader::measureLevels(const AudioBlock& chain, const AudioBlock& dry, std::uint32_t frames) {
    const double alpha = 1.0 - std::exp(-static_cast<double>(frames) / (rate_ * kLevelSeconds));
    const std::uint32_t ch = std::min(channels_, kMaxChannels);
    for (std::uint32_t c = 0; c < ch; ++c) {
        double wet = 0.0;
        double src = 0.0;
        for (std::uint32_t f = 0; f < frames; ++f) {
            const double w = chain.data[static_cast<std::size_t>(f) * channels_ + c];
            const double d = dry.data[static_cast<std::size_t>(f) * channels_ + c];
            wet += w * w;
            src += d * d;
        }
        if (!std::isfinite(wet) || !std::isfinite(src)) continue;
        chainEnergy_[c] += alpha * (wet / frames - chainEnergy_[c]);
        dryEnergy_[c] += alpha * (src / frames - dryEnergy_[c]);
    }
}

void CablePathFader::freezeBridgeGains(bool silent) {
    for (std::uint32_t c = 0; c < kMaxChannels; ++c) {
        if (silent) {
            bridgeGain_[c] = 0.0f;
            continue;
        }
        float g = 1.0f;
        if (dryEnergy_[c] > kSilentEnergy) g = static_cast<float>(std::sqrt(chainEnergy_[c] / dryEnergy_[c]));
        bridgeGain_[c] = std::isfinite(g) ? std::clamp(g, 0.0f, kMaxBridgeGain) : 1.0f;
    }
}

void CablePathFader::startGlide() {
    glideFrom_ = delay_;
    glideTo_ = targetDelay_;
    const double distance = std::fabs(static_cast<double>(glideTo_) - glideFrom_);
    // A raised cosine: its steepest point moves the delay kCablePathGlideSlope frames a frame.
    glideLength_ = static_cast<std::uint32_t>(std::ceil(distance * std::numbers::pi / 2.0 / kCablePathGlideSlope));
    glidePos_ = 0;
    if (glideLength_ == 0) delay_ = glideTo_;
}

float CablePathFader::historyAt(std::uint32_t frame, std::uint32_t channel, double delay) const {
    const double at = static_cast<double>(frame) - delay + historyFrames_;
    const double whole = std::floor(at);
    const auto frac = static_cast<float>(at - whole);
    const std::uint32_t i0 = static_cast<std::uint32_t>(whole) % historyFrames_;
    const std::uint32_t i1 = i0 + 1 == historyFrames_ ? 0 : i0 + 1;
    const float a = history_[static_cast<std::size_t>(i0) * channels_ + channel];
    if (frac == 0.0f) return a;
    const float b = history_[static_cast<std::size_t>(i1) * channels_ + channel];
    return a + frac * (b - a);
}

void CablePathFader::process(AudioBlock& out, const AudioBlock& chain, const AudioBlock& dry, bool toBridge,
                             bool silentBridge) {
    const std::uint32_t chainFrames = chain.data != nullptr ? chain.frames : 0u;
    const std::uint32_t dryFrames = dry.data != nullptr ? dry.frames : 0u;
    std::uint32_t frames = std::min(chainFrames, out.frames);
    const bool usable = out.data != nullptr && channels_ != 0 && channels_ <= kMaxChannels &&
                        chain.channels == channels_ && dry.channels == channels_ && out.channels == channels_ &&
                        !history_.empty();
    if (!usable || frames == 0) {
        // Nothing to bridge with (or nothing plays): whatever the chain gives passes, and with
        // nothing audible the fade may stand where it is asked to.
        if (out.data != nullptr && chain.data != nullptr && out.channels == chain.channels && frames != 0) {
            std::memcpy(out.data, chain.data, sizeof(float) * static_cast<std::size_t>(frames) * out.channels);
        }
        out.frames = out.data != nullptr ? frames : 0u;
        weight_ = toBridge ? 0.0f : 1.0f;
        delay_ = targetDelay_;
        glideLength_ = 0;
        holdFrames_ = 0;
        return;
    }
    out.frames = frames;
    const std::uint32_t ch = channels_;

    // The source's history, so the bridge can be read at the chain's latency. A chain that
    // plays out its tail after its stream stopped runs ahead of its source: the source was
    // silent meanwhile.
    const std::uint32_t start = writePos_;
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t run = std::min(frames - done, historyFrames_ - writePos_);
        float* to = history_.data() + static_cast<std::size_t>(writePos_) * ch;
        const std::uint32_t fromDry = done < dryFrames ? std::min(run, dryFrames - done) : 0u;
        if (fromDry != 0) {
            std::memcpy(to, dry.data + static_cast<std::size_t>(done) * ch, sizeof(float) * static_cast<std::size_t>(fromDry) * ch);
        }
        std::fill(to + static_cast<std::size_t>(fromDry) * ch, to + static_cast<std::size_t>(run) * ch, 0.0f);
        done += run;
        writePos_ += run;
        if (writePos_ == historyFrames_) writePos_ = 0;
    }

    if (weight_ == 1.0f && !toBridge) {
        holdFrames_ = 0;
        glideLength_ = 0;
        delay_ = targetDelay_;
        // A tail says nothing of the chain's level against its source.
        if (dryFrames >= frames) measureLevels(chain, dry, frames);
        std::memcpy(out.data, chain.data, sizeof(float) * static_cast<std::size_t>(frames) * ch);
        return;
    }
    // Leaving the chain: the bridge takes the level the chain had (none for a source that goes).
    if (weight_ == 1.0f) {
        freezeBridgeGains(silentBridge);
        silentCurve_ = silentBridge;
    }

    const float step =
        1000.0f / (static_cast<float>(rate_) * (silentCurve_ ? kCableSilenceFadeMs : kCablePathFadeMs));
    for (std::uint32_t f = 0; f < frames; ++f) {
        if (glideLength_ == 0 ? delay_ != targetDelay_ : glideTo_ != targetDelay_) startGlide();
        if (glideLength_ != 0) {
            if (++glidePos_ >= glideLength_) {
                delay_ = glideTo_;
                glideLength_ = 0;
            } else {
                const double shape = 0.5 - 0.5 * std::cos(std::numbers::pi * glidePos_ / glideLength_);
                delay_ = glideFrom_ + (static_cast<double>(glideTo_) - glideFrom_) * shape;
            }
        }
        const bool chainWanted = !toBridge && holdFrames_ == 0 && glideLength_ == 0;
        if (!toBridge && holdFrames_ > 0) --holdFrames_;
        weight_ = chainWanted ? std::min(weight_ + step, 1.0f) : std::max(weight_ - step, 0.0f);
        float mix = weight_;
        if (silentCurve_) {
            mix = weight_ <= 0.0f ? 0.0f : std::pow(10.0f, -kCableSilenceFadeDb * (1.0f - weight_) / 20.0f);
            // At silence the curve is done: a new source crosses in as any chain does.
            if (weight_ == 0.0f || weight_ == 1.0f) silentCurve_ = false;
        }

        const std::uint32_t frame = (start + f) % historyFrames_;
        const float* w = chain.data + static_cast<std::size_t>(f) * ch;
        float* o = out.data + static_cast<std::size_t>(f) * ch;
        for (std::uint32_t c = 0; c < ch; ++c) {
            const float bridge = bridgeGain_[c] * historyAt(frame, c, delay_);
            o[c] = bridge + mix * (w[c] - bridge);
        }
    }
}

void CablePathFadeNode::process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) {
    if (inputs == nullptr || inputCount == 0) {
        out.frames = 0;
        return;
    }
    const AudioBlock& chain = inputs[0];
    const AudioBlock& dry = inputCount > 1 ? inputs[1] : inputs[0];
    const bool toBridge = (words_->fadeOut.load(std::memory_order_acquire) & bit_) != 0;
    const bool silent = toBridge && (words_->toSilence.load(std::memory_order_acquire) & bit_) != 0;
    fader_->process(out, chain, dry, toBridge, silent);
    if (toBridge && fader_->atBridge() && (words_->faded.load(std::memory_order_relaxed) & bit_) == 0) {
        words_->faded.fetch_or(bit_, std::memory_order_acq_rel);
    }
}

}  // namespace kova
