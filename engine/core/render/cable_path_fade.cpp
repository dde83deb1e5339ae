#include "engine/core/render/cable_path_fade.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace kova {

namespace {

// The chain's level against its input is followed over about this long.
constexpr double kLevelSeconds = 0.05;
// A bridge never plays louder than this against the source.
constexpr float kMaxBridgeGain = 4.0f;
constexpr double kSilentEnergy = 1e-12;

}  // namespace

void CablePathFader::prepare(std::uint32_t channels, std::uint32_t maxBlockFrames, std::uint32_t sampleRate,
                             std::uint32_t latency) {
    rate_ = sampleRate != 0 ? sampleRate : 48000u;
    const bool formatKept = channels == channels_ && maxBlockFrames == maxBlockFrames_;
    // A bridge that still reads at a latency keeps its history until it has crossed back.
    const bool wanted = latency != 0 || (formatKept && weight_ != 1.0f && delay_ != 0);
    if (!wanted) {
        if (!history_.empty()) std::vector<float>().swap(history_);
        historyFrames_ = 0;
        writePos_ = 0;
    } else {
        const std::uint32_t frames = kCablePathHistoryFrames + maxBlockFrames + 2u;
        if (!formatKept || frames != historyFrames_ || history_.empty()) {
            history_.assign(static_cast<std::size_t>(frames) * channels, 0.0f);
            historyFrames_ = frames;
            writePos_ = 0;
        }
    }
    if (formatKept) return;
    channels_ = channels;
    maxBlockFrames_ = maxBlockFrames;
    weight_ = 1.0f;
    settle();
    tapArmed_ = tapping_ = false;
    levelsFollowed_ = false;
    std::fill(std::begin(chainEnergy_), std::end(chainEnergy_), 0.0);
    std::fill(std::begin(dryEnergy_), std::end(dryEnergy_), 0.0);
}

void CablePathFader::settle() {
    delay_ = targetDelay_;
    realign_ = Realign::None;
    holdFrames_ = 0;
    muteFrames_ = 0;
    bridgeLevel_ = 1.0f;
}

void CablePathFader::setPath(std::uint32_t latency, bool changed) {
    const std::uint32_t capacity = historyFrames_ > maxBlockFrames_ + 2u ? historyFrames_ - maxBlockFrames_ - 2u : 0u;
    targetDelay_ = std::min({latency, kCablePathHistoryFrames, capacity});
    if (weight_ == 1.0f) {
        // Nothing bridges this cable: the new chain plays as it comes.
        settle();
        tapArmed_ = tapping_ = false;
        return;
    }
    // The new chain's first `latency` frames are what its delay lines held, not the signal.
    if (changed) {
        holdFrames_ = std::max(holdFrames_, latency);
        tapArmed_ = true;
    }
}

bool CablePathFader::resumeMonitor(bool speakerSilent) {
    if (!tapArmed_) return false;
    tapArmed_ = false;
    // What the bridge plays before the new chain's signal: a later chain's bridge ends at the
    // old alignment, an earlier (or as late) chain's plays out its latency.
    const std::uint32_t bridged = std::min(delay_, targetDelay_);
    // Only while the stream plays: a bridge that plays out the old chain's tail (its stream
    // stopped) has what the speaker has yet to hear, and a cable that plays nothing has
    // nothing to take.
    tapping_ = speakerSilent && streamed_ && quietFrames_ == 0 && bridged <= rate_ * kMonitorTapMaxWaitMs / 1000u;
    tapHold_ = holdFrames_;
    tapWeight_ = tapHold_ == 0 ? 1.0f : 0.0f;
    return tapping_;
}

void CablePathFader::processMonitor(AudioBlock& out, const AudioBlock& path, const AudioBlock& chain, bool passPath) {
    const std::uint32_t frames = path.data != nullptr && out.data != nullptr ? std::min(path.frames, out.frames) : 0u;
    const bool usable = tapping_ && channels_ != 0 && out.channels == channels_ && path.channels == channels_;
    if (!usable) {
        if (frames != 0 && out.data != path.data && out.channels == path.channels) {
            // No tap: the monitor hears the path as it is, handed on where the graph allows.
            if (passPath) {
                out.data = path.data;
            } else {
                std::memcpy(out.data, path.data, sizeof(float) * static_cast<std::size_t>(frames) * out.channels);
            }
        }
        out.frames = out.channels == path.channels ? frames : 0u;
        return;
    }
    const std::uint32_t ch = channels_;
    const std::uint32_t chainFrames =
        chain.data != nullptr && chain.channels == ch ? std::min(chain.frames, frames) : 0u;
    const float step = 1000.0f / (static_cast<float>(rate_) * kCablePathFadeMs);
    for (std::uint32_t f = 0; f < frames; ++f) {
        float gain = 0.0f;
        if (f < chainFrames) {
            // The chain's first frame of signal is the one after its latency.
            if (tapHold_ > 0) {
                --tapHold_;
            } else {
                tapWeight_ = std::min(tapWeight_ + step, 1.0f);
                gain = tapWeight_;
            }
        }
        float* o = out.data + static_cast<std::size_t>(f) * ch;
        const float* w = f < chainFrames ? chain.data + static_cast<std::size_t>(f) * ch : nullptr;
        for (std::uint32_t c = 0; c < ch; ++c) o[c] = w != nullptr ? gain * w[c] : 0.0f;
    }
    out.frames = frames;
    // The path has reached the chain as well: from here on both are the chain.
    if (tapWeight_ == 1.0f && weight_ == 1.0f && realign_ == Realign::None) tapping_ = false;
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
    levelsFollowed_ = true;
}

void CablePathFader::freezeBridgeGains(bool silent) {
    for (std::uint32_t c = 0; c < kMaxChannels; ++c) {
        if (silent) {
            bridgeGain_[c] = 0.0f;
            continue;
        }
        float g = 1.0f;
        if (levelsFollowed_ && dryEnergy_[c] > kSilentEnergy) g = static_cast<float>(std::sqrt(chainEnergy_[c] / dryEnergy_[c]));
        bridgeGain_[c] = std::isfinite(g) ? std::clamp(g, 0.0f, kMaxBridgeGain) : 1.0f;
    }
}

// The source's history, so the bridge can be read at the chain's latency. A chain that plays
// out its tail after its stream stopped runs ahead of its source: the source was silent
// meanwhile.
void CablePathFader::writeHistory(const AudioBlock& dry, std::uint32_t frames, std::uint32_t dryFrames) {
    if (history_.empty()) return;
    const std::uint32_t ch = channels_;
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
}

void CablePathFader::process(AudioBlock& out, const AudioBlock& chain, const AudioBlock& dry, bool toBridge,
                             bool silentBridge, bool passChain) {
    const std::uint32_t dryFrames = dry.data != nullptr ? dry.frames : 0u;
    if (holdsTail() && (chain.data == nullptr || chain.frames == 0) && out.data != nullptr && out.channels == channels_ &&
        out.frames != 0 && channels_ <= kMaxChannels) {
        // Nothing comes through the new chain any more: the bridge plays out the old one's tail
        // over silence.
        std::fill(out.data, out.data + static_cast<std::size_t>(out.frames) * channels_, 0.0f);
        const AudioBlock quiet{out.data, out.frames, channels_, out.sampleRate};
        AudioBlock none = quiet;
        none.frames = 0;
        process(out, quiet, none, toBridge, silentBridge);
        return;
    }
    const std::uint32_t chainFrames = chain.data != nullptr ? chain.frames : 0u;
    const std::uint32_t frames = std::min(chainFrames, out.frames);
    const bool usable = out.data != nullptr && channels_ != 0 && channels_ <= kMaxChannels &&
                        chain.channels == channels_ && dry.channels == channels_ && out.channels == channels_;
    if (!usable || frames == 0) {
        // Nothing to bridge with (or nothing plays): whatever the chain gives passes, and with
        // nothing audible the fade may stand where it is asked to.
        if (out.data != nullptr && chain.data != nullptr && out.data != chain.data && out.channels == chain.channels &&
            frames != 0) {
            if (passChain) {
                out.data = chain.data;
            } else {
                std::memcpy(out.data, chain.data, sizeof(float) * static_cast<std::size_t>(frames) * out.channels);
            }
        }
        out.frames = out.data != nullptr ? frames : 0u;
        weight_ = toBridge ? 0.0f : 1.0f;
        settle();
        streamed_ = false;
        return;
    }
    out.frames = frames;
    const std::uint32_t ch = channels_;
    // A cable without a chain passes its source: its bridge is that source at its own level.
    const bool chainless = chain.data == dry.data;
    // Frames since the source last gave any, before this block and at its end.
    const std::uint32_t quietBefore = dryFrames != 0 ? 0u : quietFrames_;
    quietFrames_ = dryFrames >= frames ? 0u : std::min(quietBefore + (frames - dryFrames), kCablePathHistoryFrames + 1u);
    streamed_ = dryFrames != 0;

    if (weight_ == 1.0f && !toBridge) {
        settle();
        // Only a chain with latency needs the source's past for a later bridge.
        if (delay_ != 0) writeHistory(dry, frames, dryFrames);
        // A tail says nothing of the chain's level against its source.
        if (chainless) {
            levelsFollowed_ = false;
        } else if (dryFrames >= frames) {
            measureLevels(chain, dry, frames);
        }
        if (passChain) {
            out.data = chain.data;
        } else if (out.data != chain.data) {
            std::memcpy(out.data, chain.data, sizeof(float) * static_cast<std::size_t>(frames) * ch);
        }
        return;
    }
    // Without latency on either side the bridge is the source itself.
    const bool useHistory = !history_.empty() && (delay_ != 0 || targetDelay_ != 0);
    if (useHistory) writeHistory(dry, frames, dryFrames);
    // Leaving the chain: the bridge takes the level the chain had (none for a source that goes).
    if (weight_ == 1.0f) {
        freezeBridgeGains(silentBridge);
        silentCurve_ = silentBridge;
    }

    const float step = 1000.0f / (static_cast<float>(rate_) * kCablePathFadeMs);
    // A source that goes away releases along its own, longer curve.
    const float silenceStep = 1000.0f / (static_cast<float>(rate_) * kCableSilenceFadeMs);
    const float realignStep = 1000.0f / (static_cast<float>(rate_) * kCablePathRealignMs);
    const std::uint32_t fadeFrames = rate_ * kCablePathFadeMs / 1000u;
    const std::uint32_t realignFrames = rate_ * kCablePathRealignMs / 1000u;
    const std::uint32_t start = writePos_ >= frames ? writePos_ - frames : writePos_ + historyFrames_ - frames;
    for (std::uint32_t f = 0; f < frames; ++f) {
        // A silent bridge takes up the chain's alignment at once; what it holds there that was
        // already heard stays silent.
        if (bridgeLevel_ == 0.0f && delay_ != targetDelay_ && realign_ != Realign::Slide) {
            if (targetDelay_ > delay_) {
                muteFrames_ += targetDelay_ - delay_;
            } else {
                muteFrames_ -= std::min(muteFrames_, delay_ - targetDelay_);
            }
            delay_ = targetDelay_;
        }
        if (muteFrames_ > 0) --muteFrames_;
        // A later chain carries on where the bridge stopped: once the bridge is silent and the
        // frames it played have passed, not before.
        // A stream that stopped has its tail played out by the bridge first.
        const std::uint32_t quiet = f < dryFrames ? 0u : quietBefore + (f + 1 - dryFrames);
        bool chainWanted = !toBridge && holdFrames_ == 0 && muteFrames_ == 0 && targetDelay_ <= delay_ &&
                           realign_ != Realign::Slide && !(quiet != 0 && quiet <= delay_);
        // An earlier chain: how the bridge moves to it is chosen once, as the crossing starts.
        if (chainWanted && delay_ != targetDelay_ && realign_ == Realign::None && bridgeLevel_ == 1.0f &&
            weight_ == 0.0f && useHistory) {
            beginRealign((start + f) % historyFrames_);
            chainWanted = realign_ != Realign::Slide;
        }
        // The hold counts the frames before this one: the chain's first frame of signal is the
        // one after its latency.
        if (!toBridge && holdFrames_ > 0) --holdFrames_;
        // A later chain carries on where the bridge stops: the bridge ends by then.
        const bool bridgeEnds = !toBridge && targetDelay_ > delay_ && holdFrames_ <= targetDelay_ - delay_ + fadeFrames;
        // A chain that crosses in over silence comes in alone.
        const bool bridgeOn = muteFrames_ == 0 && !bridgeEnds && !(chainWanted && bridgeLevel_ < 1.0f);
        bridgeLevel_ = bridgeOn ? std::min(bridgeLevel_ + step, 1.0f) : std::max(bridgeLevel_ - step, 0.0f);
        const bool crossfading = realign_ == Realign::Crossfade;
        weight_ = chainWanted ? std::min(weight_ + (crossfading ? realignStep : step), 1.0f)
                              : std::max(weight_ - (silentCurve_ ? silenceStep : step), 0.0f);
        if (crossfading && weight_ == 0.0f) realign_ = Realign::None;

        double read = delay_;
        if (realign_ == Realign::Slide) {
            // At one pace over the crossing's length (a curve would raise the pitch further at
            // its middle); the chain crosses in once it has arrived.
            const double shape = static_cast<double>(++slidePos_) / realignFrames;
            read = static_cast<double>(delay_) + (static_cast<double>(targetDelay_) - delay_) * shape;
            if (slidePos_ >= realignFrames) {
                delay_ = targetDelay_;
                read = delay_;
                realign_ = Realign::None;
            }
        }
        float mix = weight_;
        if (silentCurve_) {
            mix = weight_ <= 0.0f ? 0.0f : std::pow(10.0f, -kCableSilenceFadeDb * (1.0f - weight_) / 20.0f);
            // At silence the curve is done: a new source crosses in as any chain does.
            if (weight_ == 0.0f || weight_ == 1.0f) silentCurve_ = false;
        }

        const float* w = chain.data + static_cast<std::size_t>(f) * ch;
        float* o = out.data + static_cast<std::size_t>(f) * ch;
        if (!useHistory) {
            const float* b = delay_ == 0 && f < dryFrames ? dry.data + static_cast<std::size_t>(f) * ch : nullptr;
            for (std::uint32_t c = 0; c < ch; ++c) {
                const float bridge = b != nullptr ? bridgeLevel_ * bridgeGain_[c] * b[c] : 0.0f;
                o[c] = bridge + mix * (w[c] - bridge);
            }
            continue;
        }
        const std::uint32_t now = (start + f) % historyFrames_;
        for (std::uint32_t c = 0; c < ch; ++c) {
            const float bridge = bridgeLevel_ * bridgeGain_[c] * historyAt(now, c, read);
            float v = bridge + mix * (w[c] - bridge);
            if (crossfading) {
                // The two alignments add as their correlation says: the sum is brought back to level.
                const double x = weight_;
                const double power = (1.0 - x) * (1.0 - x) + x * x + 2.0 * x * (1.0 - x) * correlation_[c];
                v = static_cast<float>(static_cast<double>(v) / std::sqrt(std::max(power, 0.25)));
            }
            o[c] = v;
        }
    }
}

// How far the bridge's two alignments, the old and the chain's, agree over the last crossing's
// length of the source: alignments in opposite phase would cancel under a crossfade, and a
// short lag lets the bridge slide instead; otherwise it crossfades at the level their
// correlation keeps.
void CablePathFader::beginRealign(std::uint32_t now) {
    const std::uint32_t capacity = historyFrames_ - maxBlockFrames_ - 2u;
    const std::uint32_t length = std::min(rate_ * kCablePathRealignMs / 1000u, capacity - std::min(capacity, delay_));
    bool opposed = false;
    for (std::uint32_t c = 0; c < std::min(channels_, kMaxChannels); ++c) {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (std::uint32_t k = 0; k < length; ++k) {
            const std::uint32_t back = now + historyFrames_ - k;
            const double x = history_[static_cast<std::size_t>((back - delay_) % historyFrames_) * channels_ + c];
            const double y = history_[static_cast<std::size_t>((back - targetDelay_) % historyFrames_) * channels_ + c];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        const double r = xx > kSilentEnergy && yy > kSilentEnergy ? xy / std::sqrt(xx * yy) : 1.0;
        correlation_[c] = std::isfinite(r) ? std::clamp(r, -0.5, 1.0) : 1.0;
        if (correlation_[c] < -0.2) opposed = true;
    }
    const std::uint32_t lag = delay_ - targetDelay_;
    if (opposed && lag <= rate_ * kCablePathSlideMaxMs / 1000u) {
        realign_ = Realign::Slide;
        slidePos_ = 0;
    } else {
        realign_ = Realign::Crossfade;
    }
}

float CablePathFader::historyAt(std::uint32_t now, std::uint32_t channel, double delay) const {
    const double at = static_cast<double>(now) - delay + historyFrames_;
    const double whole = std::floor(at);
    const auto frac = static_cast<float>(at - whole);
    const std::uint32_t i0 = static_cast<std::uint32_t>(whole) % historyFrames_;
    const float a = history_[static_cast<std::size_t>(i0) * channels_ + channel];
    if (frac == 0.0f) return a;
    const std::uint32_t i1 = i0 + 1 == historyFrames_ ? 0 : i0 + 1;
    const float b = history_[static_cast<std::size_t>(i1) * channels_ + channel];
    return a + frac * (b - a);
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
    fader_->process(out, chain, dry, toBridge, silent, true);
    if (toBridge && fader_->atBridge() && (words_->faded.load(std::memory_order_relaxed) & bit_) == 0) {
        words_->faded.fetch_or(bit_, std::memory_order_acq_rel);
    }
}

void CableMonitorTapNode::process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) {
    if (inputs == nullptr || inputCount == 0) {
        out.frames = 0;
        return;
    }
    fader_->processMonitor(out, inputs[0], inputCount > 1 ? inputs[1] : inputs[0], true);
}

}  // namespace kova
