#include "engine/core/nodes/output_sink_node.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#include "engine/process/engine_log.h"
#include "kova/platform/sync/sync.h"

namespace kova {

namespace {

std::atomic<WasapiSinkNode::ConverterFault> converterFault{WasapiSinkNode::ConverterFault::None};

// Shared engine fields: plain fields of the engine, written by other threads.
template <class T>
T loadShared(T* field, T fallback) {
    return field != nullptr ? std::atomic_ref<T>(*field).load(std::memory_order_relaxed) : fallback;
}
template <class T>
void storeShared(T* field, T value) {
    if (field != nullptr) std::atomic_ref<T>(*field).store(value, std::memory_order_relaxed);
}
void addShared(std::uint64_t* field, std::uint64_t value) {
    if (field != nullptr) std::atomic_ref<std::uint64_t>(*field).fetch_add(value, std::memory_order_relaxed);
}

// Fade length of a drop or trim: 4 ms of the device rate, 64 to 512 frames.
std::uint32_t crossfadeFrames(std::uint32_t rate) {
    const auto frames = static_cast<std::uint32_t>(0.004 * static_cast<double>(rate));
    return std::clamp(frames, 64u, 512u);
}

// The most silence a short prime puts ahead of the first block: 20 ms of the device rate, the
// default buffer's cushion.
std::uint32_t primeFrames(std::uint32_t rate) { return rate / 50u; }

}  // namespace

void WasapiSinkNode::injectConverterFaultForTesting(ConverterFault fault) { converterFault.store(fault); }

WasapiSinkNode::WasapiSinkNode(SinkOutput* output, const SinkLinks& links) : output_(output), links_(links) {}

WasapiSinkNode::~WasapiSinkNode() { release(); }

bool WasapiSinkNode::prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) {
    const std::uint32_t deviceRate = output_ != nullptr ? output_->sampleRate() : 0u;
    const std::uint32_t deviceBuffer = output_ != nullptr ? output_->bufferFrames() : 0u;
    if (prepared_ && !ring_.empty() && maxBlockFrames == maxBlockFrames_ && channels == channels_ &&
        sampleRate == graphRate_ && deviceRate == deviceRate_ && deviceBuffer == deviceBufferFrames_) {
        return true;
    }
    // A stream replaced by one of another buffer at the same rate (a latency change): what the
    // ring keeps for it stays, and the new stream is primed around it.
    if (prepared_ && !ring_.empty() && heldFrames_ != 0 && maxBlockFrames == maxBlockFrames_ && channels == channels_ &&
        sampleRate == graphRate_ && deviceRate == deviceRate_ && deviceBuffer != 0) {
        deviceBufferFrames_ = deviceBuffer;
        primePending_ = true;
        fillEma_ = -1.0;
        return true;
    }

    release();
    if (channels == 0) return false;
    maxBlockFrames_ = maxBlockFrames;
    channels_ = channels;
    graphRate_ = sampleRate;
    deviceRate_ = deviceRate;
    deviceBufferFrames_ = deviceBuffer;
    baseRatio_ = (deviceRate != 0 && sampleRate != 0)
                     ? static_cast<double>(deviceRate) / static_cast<double>(sampleRate)
                     : 1.0;
    maxOut_ = static_cast<std::uint32_t>(std::trunc(static_cast<double>(maxBlockFrames) * baseRatio_));
    ringFrames_ = std::max(8u * maxOut_ + 512u, 8192u);
    try {
        ring_.assign(static_cast<std::size_t>(ringFrames_) * channels_, 0.0f);
        linear_.assign(static_cast<std::size_t>(ringFrames_) * channels_, 0.0f);
        held_.assign(static_cast<std::size_t>(ringFrames_) * channels_, 0.0f);
    } catch (const std::bad_alloc&) {
        release();
        return false;
    }
    primePending_ = true;
    fill_ = readIndex_ = writeIndex_ = 0;
    zeroTail_ = 0;
    droppedFrames_.store(0, std::memory_order_relaxed);
    framesSinceReset_ = 0;
    haveLastFrame_ = false;
    silentFrames_ = 0;

    const ConverterFault fault = converterFault.exchange(ConverterFault::None);
    const char16_t* reason = nullptr;
    converterFrames_ = 2u * maxOut_ + 128u;
    try {
        if (fault == ConverterFault::BufferFails) throw std::bad_alloc();
        converterBuffer_.assign(static_cast<std::size_t>(converterFrames_) * channels_, 0.0f);
    } catch (const std::bad_alloc&) {
        reason = u"SRC buffer allocation failed";
    }
    if (reason == nullptr) {
        int error = 0;
        converter_ = fault == ConverterFault::CreateFails
                         ? nullptr
                         : src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(channels_), &error);
        if (converter_ == nullptr) reason = u"src_new failed";
    }
    if (reason == nullptr) {
        try {
            silence_.assign(static_cast<std::size_t>(maxBlockFrames_) * channels_, 0.0f);
        } catch (const std::bad_alloc&) {
            reason = u"SRC buffer allocation failed";
        }
    }
    if (reason != nullptr) {
        if (converter_ != nullptr) {
            src_delete(converter_);
            converter_ = nullptr;
        }
        std::vector<float>().swap(converterBuffer_);
        std::vector<float>().swap(silence_);
        converterFrames_ = 0;
        const bool exact = baseRatio_ == 1.0;
        logWide(u"[Sink] Boundary resampler unavailable (%ls) at ratio %.6f: monitor drift servo disabled, fill EMA "
                u"stays unseeded%ls\n",
                reason, baseRatio_,
                exact ? u"; prepare survives (bit-exact pass-through)"
                      : u"; prepare FAILS (a pass-through would pitch-shift)");
        if (!exact) {
            release();
            return false;
        }
    }
    // The medium sinc filter holds back some 47 input frames, more as it widens to lower the rate.
    converterTailFrames_ =
        converter_ != nullptr ? static_cast<std::uint32_t>(std::ceil(48.0 / std::min(baseRatio_, 1.0))) + 16u : 0u;
    converterTail_ = 0;
    currentRatio_ = baseRatio_;
    fillEma_ = -1.0;
    prepared_ = true;
    return true;
}

void WasapiSinkNode::release() {
    std::vector<float>().swap(ring_);
    std::vector<float>().swap(linear_);
    std::vector<float>().swap(held_);
    std::vector<float>().swap(converterBuffer_);
    std::vector<float>().swap(silence_);
    if (converter_ != nullptr) {
        src_delete(converter_);
        converter_ = nullptr;
    }
    converterFrames_ = 0;
    converterTailFrames_ = 0;
    converterTail_ = 0;
    baseRatio_ = 1.0;
    maxOut_ = 0;
    currentRatio_ = 1.0;
    fillEma_ = -1.0;
    ringFrames_ = fill_ = readIndex_ = writeIndex_ = 0;
    framesSinceReset_ = 0;
    droppedFrames_.store(0, std::memory_order_relaxed);
    trimmedFrames_.store(0, std::memory_order_relaxed);
    trimEvents_.store(0, std::memory_order_relaxed);
    primePending_ = false;
    haveLastFrame_ = false;
    silentFrames_ = 0;
    prepared_ = false;
    awaitingSound_ = false;
    gainHoldFrames_ = 0;
    heldFrames_ = 0;
    channels_ = maxBlockFrames_ = graphRate_ = deviceRate_ = deviceBufferFrames_ = 0;
}

void WasapiSinkNode::holdGainUntilSound(const float* block, std::uint32_t frames) {
    std::uint32_t first = 0;
    while (first < frames) {
        bool silent = true;
        for (std::uint32_t c = 0; c < channels_ && silent; ++c) {
            silent = std::fabs(block[static_cast<std::size_t>(first) * channels_ + c]) < 1e-5f;  // -100 dB
        }
        if (!silent) break;
        ++first;
    }
    const bool sounds = first < frames;
    // Where the sound comes out of the converter: its place in the block at the ratio, behind
    // the filter's delay (the ringing the filter puts ahead of a sudden start stays silent).
    const double delay = converter_ != nullptr
                             ? static_cast<double>(converterTailFrames_ - 16u) * std::max(currentRatio_, 1.0)
                             : 0.0;
    const double ratio = converter_ != nullptr ? currentRatio_ : 1.0;
    const double until = sounds ? static_cast<double>(first) * ratio + delay : static_cast<double>(frames) * ratio + 1.0;
    gainHoldFrames_ = static_cast<std::uint32_t>(std::min(until, 65536.0));
    awaitingSound_ = !sounds;
}

void WasapiSinkNode::restartForNewStream() {
    if (ring_.empty()) return;
    fill_ = readIndex_ = writeIndex_ = 0;
    pendingFrames_.store(0, std::memory_order_release);
    primePending_ = true;
    framesSinceReset_ = 0;
    haveLastFrame_ = false;
    silentFrames_ = 0;
    passesWithoutInput_ = 0;
    converterTail_ = 0;
    if (converter_ != nullptr) src_reset(converter_);
    currentRatio_ = baseRatio_;
    fillEma_ = -1.0;
    // Without a prime (no application audio flowing) the gain still rises from silence; it
    // waits for the first sound, behind what the new converter and the limiter start with.
    storeShared(links_.currentGain, 0.0f);
    awaitingSound_ = true;
    gainHoldFrames_ = 0;
    heldFrames_ = 0;
}

std::uint32_t WasapiSinkNode::deviceQueued(std::uint32_t bufferFrames) {
    const std::uint32_t writable = output_->writableFrames();
    return bufferFrames > writable ? bufferFrames - writable : 0u;
}

void WasapiSinkNode::process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) {
    (void)out;
    if (ring_.empty() || output_ == nullptr) return;
    struct Publish {
        WasapiSinkNode& sink;
        ~Publish() { sink.publishPending(); }
    } publish{*this};
    drainToDevice();
    latencyTrim();

    const float target = loadShared(links_.targetGain, 1.0f);
    float gain = loadShared(links_.currentGain, 1.0f);
    // The gain rises again after a fade (a pass that read the target before the fade began
    // does not end a hold asked for it).
    const bool risen = target > 0.0f && lastTarget_ <= 0.0f;
    lastTarget_ = target;

    const AudioBlock* input = (inputCount > 0 && inputs != nullptr) ? &inputs[0] : nullptr;
    AudioBlock silentInput;
    if (input == nullptr || input->frames == 0 || input->data == nullptr || input->channels != channels_) {
        // A period of frames without input after a sound ended: the converter runs on silence
        // for that long, so the frames its filter held back come out now and in time.
        if (out.frames == 0 || converterTail_ == 0 || !inputEnded_ || converter_ == nullptr || silence_.empty()) {
            if (target > 0.0f && heldFrames_ != 0) {
                placeHeld(gain);
                storeShared(links_.currentGain, gain);
                drainToDevice();
            }
            fadeEnd(target);
            return;
        }
        silentInput.data = silence_.data();
        silentInput.frames = std::min({out.frames, maxBlockFrames_, converterTail_});
        silentInput.channels = channels_;
        silentInput.sampleRate = graphRate_;
        converterTail_ -= silentInput.frames;
        input = &silentInput;
    } else {
        converterTail_ = converterTailFrames_;
    }
    const std::uint32_t inFrames = std::min(input->frames, maxBlockFrames_);
    const float* block = input->data;
    std::uint32_t frames = inFrames;
    if (awaitingSound_) holdGainUntilSound(block, inFrames);
    if (const std::uint32_t ahead = silentAhead_.exchange(0, std::memory_order_acq_rel); ahead != 0) {
        // Where the block's first frame after the time before the park comes out of the
        // converter, as for a sound after a restart.
        const double delay = converter_ != nullptr
                                 ? static_cast<double>(converterTailFrames_ - 16u) * std::max(currentRatio_, 1.0)
                                 : 0.0;
        const double ratio = converter_ != nullptr ? currentRatio_ : 1.0;
        const double until = static_cast<double>(ahead - 1u) * ratio + delay;
        gainHoldFrames_ = std::max(gainHoldFrames_, static_cast<std::uint32_t>(std::min(until, 65536.0)));
    }

    if (converter_ != nullptr) {
        const std::uint32_t b = output_->bufferFrames();
        if (b != 0) {
            const double total = static_cast<double>(deviceQueued(b)) + static_cast<double>(fill_);
            fillEma_ = fillEma_ < 0.0 ? total : fillEma_ + 0.02 * (total - fillEma_);
            const double correction =
                std::clamp((static_cast<double>(b) - fillEma_) / static_cast<double>(b) * 0.004, -0.004, 0.004);
            currentRatio_ = (1.0 + correction) * baseRatio_;
        }
        SRC_DATA data{};
        data.data_in = input->data;
        data.input_frames = static_cast<long>(inFrames);
        data.data_out = converterBuffer_.data();
        data.output_frames = static_cast<long>(converterFrames_);
        data.end_of_input = 0;
        data.src_ratio = currentRatio_;
        if (src_process(converter_, &data) == 0) {
            const auto used = static_cast<std::uint32_t>(std::clamp<long>(data.input_frames_used, 0, data.input_frames));
            if (used < inFrames) countDrop(inFrames - used);
            block = converterBuffer_.data();
            frames = static_cast<std::uint32_t>(std::clamp<long>(data.output_frames_gen, 0, data.output_frames));
            if (frames == 0) {
                fadeEnd(target);
                return;
            }
        } else if (baseRatio_ != 1.0) {
            countDrop(inFrames);
            fadeEnd(target);
            return;
        }
    }

    // A sound that starts after silence (a bus between sounds): the device played what it had
    // or holds only silence, and more silence ahead of the sound is not heard.
    const bool sounding = hasSound(block, frames);
    const bool resumes = links_.reprimeWhenDry && sounding && silentFrames_ >= kResumeAfterSilentFrames;
    // Prime a nearly empty device buffer with silence, and fade in from it.
    if ((primePending_ && loadShared(links_.freshFlag, true)) || resumes) {
        primePending_ = false;
        const struct ShortPrimeOnce {
            std::atomic<bool>& flag;
            ~ShortPrimeOnce() { flag.store(false, std::memory_order_release); }
        } once{shortPrime_};
        const std::uint32_t b = output_->bufferFrames();
        if (b != 0) {
            const std::uint32_t queued = deviceQueued(b);
            if (queued < (resumes ? b / 2u : b / 4u)) {
                // A stream started without its own cushion in place of one that played out
                // (a latency change) is primed with what covers the render's wakes, not a whole
                // large buffer, which would be heard as silence; the drift servo brings the fill
                // up to the buffer. What the ring kept for it is sound of that cushion: the
                // silence only makes up the rest, ahead of it.
                const bool brief = shortPrime_.load(std::memory_order_acquire) && !resumes;
                const std::uint32_t held = heldFrames_;
                const std::uint32_t covered = brief ? std::min(held + frames, b - queued) : 0u;
                std::uint32_t cap = brief ? primeFrames(deviceRate_ != 0 ? deviceRate_ : 48000u) : ringFrames_;
                cap = cap > held ? cap - held : 0u;
                const std::uint32_t silence = std::min({b - queued - covered, ringFrames_ - held, cap});
                std::memset(ring_.data(), 0, static_cast<std::size_t>(silence) * channels_ * sizeof(float));
                readIndex_ = 0;
                writeIndex_ = silence % ringFrames_;
                fill_ = silence;
                zeroTail_ = 0;
                gain = 0.0f;
                if (held != 0) placeHeld(gain);
                framesSinceReset_ = 0;
                if (converter_ != nullptr) fillEma_ = static_cast<double>(b);
            }
        }
    }

    // A fade to silence ends within what the device has room for now (its ramp whole): the
    // device then holds the whole fade, and a park that follows leaves no sound in the ring.
    // What follows it, held at silence, keeps the stream's time as silence up to a device
    // buffer of cushion (a cable that reads on across the park would lose it for good);
    // beyond that, or when the stream is being replaced, it is dropped.
    std::uint32_t fadeFrames = frames;
    std::uint32_t keptFrames = 0;  // of the block, after the fade, for the next stream
    if (target > 0.0f) {
        if (risen) holdNext_.store(0, std::memory_order_relaxed);
        if (heldFrames_ != 0) placeHeld(gain);
    } else if (frames != 0) {
        const std::uint32_t b = output_->bufferFrames();
        const std::uint32_t writable = output_->writableFrames();
        const std::uint32_t room = writable > fill_ ? writable - fill_ : 0u;
        fadeFrames = 0;
        if (gain > 0.0f) {
            const auto ramp = static_cast<std::uint32_t>(std::ceil(gain / kGainStep));
            fadeFrames = std::min(frames, std::max(room, ramp));
        }
        const std::uint64_t held = static_cast<std::uint64_t>(b > writable ? b - writable : 0u) + fill_ + fadeFrames;
        const bool forNext = holdNext_.load(std::memory_order_acquire) != 0;
        const std::uint64_t silence =
            forNext || held >= b ? 0u : std::min<std::uint64_t>(b - held, frames - fadeFrames);
        // Once the fade has ended.
        if (forNext && (gain <= 0.0f || fadeFrames >= static_cast<std::uint32_t>(std::ceil(gain / kGainStep)))) {
            keptFrames = frames - fadeFrames;
        }
        frames = fadeFrames + static_cast<std::uint32_t>(silence);
    }
    // Room: the oldest queued frames go first; a block larger than the whole ring is cut.
    std::uint32_t free = ringFrames_ - fill_;
    if (frames > free) {
        dropOldest(std::min(frames - free, fill_), false);
        free = ringFrames_ - fill_;
        if (frames > free) {
            countDrop(frames - free);
            frames = free;
        }
    }

    store(block, frames, fadeFrames, target, gain);
    if (keptFrames != 0) storeHeld(block + static_cast<std::size_t>(frames) * channels_, keptFrames);
    passesWithoutInput_ = 0;
    silentFrames_ = sounding ? 0u : std::min(silentFrames_ + frames, kResumeAfterSilentFrames);
    storeShared(links_.currentGain, gain);
    drainToDevice();
    // The waiter reads what the ring still holds as soon as the event is set.
    publishPending();
    if (target <= 0.0f && gain <= 0.0f && links_.fadeEvent != nullptr) platform::SetEvent(links_.fadeEvent);
}

void WasapiSinkNode::store(const float* block, std::uint32_t frames, std::uint32_t fadeFrames, float target,
                           float& gain) {
    const std::uint32_t ch = channels_;
    // A fade to silence ends with its frames: those before its ramp keep the gain they had, so
    // the device holds as much sound as it can ahead of the silence that follows.
    std::uint32_t hold = 0;
    if (target <= 0.0f && gain > 0.0f) {
        const auto ramp = static_cast<std::uint32_t>(std::ceil(gain / kGainStep));
        hold = fadeFrames > ramp ? fadeFrames - ramp : 0u;
    }
    for (std::uint32_t f = 0; f < frames; ++f) {
        const float* in = block + static_cast<std::size_t>(f) * ch;
        if (gainHoldFrames_ != 0) {
            --gainHoldFrames_;  // silence ahead of the sound, at any gain silence
        } else if (gain < target) {
            gain = std::min(gain + kGainStep, target);
        } else if (gain > target && f >= hold) {
            gain = std::max(gain - kGainStep, target);
        }
        float* dst = ring_.data() + static_cast<std::size_t>(writeIndex_) * ch;
        for (std::uint32_t c = 0; c < ch; ++c) {
            const float x = std::isfinite(in[c]) ? in[c] * gain : 0.0f;
            dst[c] = std::clamp(x, -1.0f, 1.0f);
        }
        if (++writeIndex_ == ringFrames_) writeIndex_ = 0;
        zeroTail_ = gain <= 0.0f ? zeroTail_ + 1u : 0u;
    }
    fill_ += frames;
}

void WasapiSinkNode::storeHeld(const float* block, std::uint32_t frames) {
    if (held_.empty()) return;
    const std::uint32_t ch = channels_;
    const std::uint32_t cap = std::min(holdNext_.load(std::memory_order_acquire), ringFrames_);
    for (std::uint32_t f = 0; f < frames; ++f) {
        const float* in = block + static_cast<std::size_t>(f) * ch;
        float* dst = held_.data() + static_cast<std::size_t>(heldWrite_) * ch;
        for (std::uint32_t c = 0; c < ch; ++c) dst[c] = std::isfinite(in[c]) ? std::clamp(in[c], -1.0f, 1.0f) : 0.0f;
        if (++heldWrite_ == ringFrames_) heldWrite_ = 0;
    }
    heldFrames_ = std::min(heldFrames_ + frames, cap);
}

void WasapiSinkNode::placeHeld(float& gain) {
    const std::uint32_t ch = channels_;
    const std::uint32_t n = std::min(heldFrames_, ringFrames_ - fill_);
    std::uint32_t from = (heldWrite_ + ringFrames_ - n) % ringFrames_;
    float g = 0.0f;
    for (std::uint32_t f = 0; f < n; ++f) {
        g = std::min(g + kGainStep, 1.0f);
        const float* in = held_.data() + static_cast<std::size_t>(from) * ch;
        float* dst = ring_.data() + static_cast<std::size_t>(writeIndex_) * ch;
        for (std::uint32_t c = 0; c < ch; ++c) dst[c] = in[c] * g;
        if (++from == ringFrames_) from = 0;
        if (++writeIndex_ == ringFrames_) writeIndex_ = 0;
    }
    fill_ += n;
    if (n != 0) {
        gain = g;
        zeroTail_ = 0;
        gainHoldFrames_ = 0;
        framesSinceReset_ = 0;
    }
    heldFrames_ = 0;
}

void WasapiSinkNode::publishPending() {
    zeroTail_ = std::min(zeroTail_, fill_);
    pendingFrames_.store(fill_ - zeroTail_, std::memory_order_release);
}

void WasapiSinkNode::fadeEnd(float target) {
    if (target > 0.0f) return;
    const float gain = loadShared(links_.currentGain, 1.0f);
    if (gain > 0.0f) {
        // What is still queued plays at the gain it was stored with: a fade that ended here
        // would cut it. The next block carries the fade on; when none comes for a while, the
        // ring's tail fades to silence instead.
        const bool queued = fill_ != 0 || deviceQueued(output_->bufferFrames()) != 0;
        if (queued && passesWithoutInput_ < kFadePatiencePasses) {
            ++passesWithoutInput_;
            return;
        }
        const std::uint32_t fade = std::min(fill_, crossfadeFrames(deviceRate_ != 0 ? deviceRate_ : 48000u));
        if (fade >= 2u) fadeRingTail(fade);
        storeShared(links_.currentGain, 0.0f);
    }
    publishPending();
    if (links_.fadeEvent != nullptr) platform::SetEvent(links_.fadeEvent);
}

bool WasapiSinkNode::hasSound(const float* block, std::uint32_t frames) const {
    if (!links_.reprimeWhenDry) return true;
    const std::size_t samples = static_cast<std::size_t>(frames) * channels_;
    for (std::size_t i = 0; i < samples; ++i) {
        if (block[i] != 0.0f) return true;
    }
    return false;
}

void WasapiSinkNode::fadeRingTail(std::uint32_t frames) {
    const std::uint32_t ch = channels_;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float weight = static_cast<float>(frames - 1 - i) / static_cast<float>(frames);
        const std::uint32_t at = (writeIndex_ + ringFrames_ - frames + i) % ringFrames_;
        float* frame = ring_.data() + static_cast<std::size_t>(at) * ch;
        for (std::uint32_t c = 0; c < ch; ++c) frame[c] *= weight;
    }
}

void WasapiSinkNode::countDrop(std::uint64_t frames) {
    droppedFrames_.fetch_add(frames, std::memory_order_relaxed);
    addShared(links_.dropFramesCounter, frames);
    addShared(links_.dropEventsCounter, 1);
}

void WasapiSinkNode::drainToDevice() {
    if (fill_ == 0) return;
    const std::uint32_t writable = output_->writableFrames();
    if (writable == 0) return;
    const std::uint32_t n = std::min(fill_, writable);
    const std::uint32_t ch = channels_;
    const float* frames = ring_.data() + static_cast<std::size_t>(readIndex_) * ch;
    if (readIndex_ + n > ringFrames_) {
        const std::uint32_t first = ringFrames_ - readIndex_;
        std::memcpy(linear_.data(), frames, static_cast<std::size_t>(first) * ch * sizeof(float));
        std::memcpy(linear_.data() + static_cast<std::size_t>(first) * ch, ring_.data(),
                    static_cast<std::size_t>(n - first) * ch * sizeof(float));
        frames = linear_.data();
    }
    // The device copies its own channel count per frame; a stream reopened with another
    // layout must not read past these frames.
    const bool written = output_->channels() == ch && output_->write(frames, n);
    if (written) {
        const std::uint32_t watched = std::min(ch, 8u);
        std::uint32_t steps = 0;
        float largest = 0.0f;
        const float* previous = haveLastFrame_ ? lastFrame_ : nullptr;
        for (std::uint32_t f = 0; f < n; ++f) {
            const float* frame = frames + static_cast<std::size_t>(f) * ch;
            if (previous != nullptr) {
                for (std::uint32_t c = 0; c < watched; ++c) {
                    const float d = std::fabs(frame[c] - previous[c]);
                    if (d > kStepThreshold) {
                        ++steps;
                        largest = std::max(largest, d);
                    }
                }
            }
            previous = frame;
        }
        std::memcpy(lastFrame_, previous, watched * sizeof(float));
        haveLastFrame_ = true;
        if (steps != 0) {
            sinkWindowSteps.fetch_add(steps, std::memory_order_relaxed);
            float seen = sinkWindowLargestStep.load(std::memory_order_relaxed);
            while (largest > seen &&
                   !sinkWindowLargestStep.compare_exchange_weak(seen, largest, std::memory_order_relaxed)) {
            }
        }
    } else {
        countDrop(n);
    }
    fill_ -= n;
    readIndex_ = (readIndex_ + n) % ringFrames_;
    const std::uint64_t since = static_cast<std::uint64_t>(framesSinceReset_) + n;
    framesSinceReset_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(since, kFramesSinceResetCap));
}

void WasapiSinkNode::latencyTrim() {
    if (fill_ == 0) return;
    const std::uint32_t b = output_->bufferFrames();
    const std::uint32_t r = deviceRate_ != 0 ? deviceRate_ : output_->sampleRate();
    if (b == 0 || r == 0) return;
    const double rate = static_cast<double>(r);
    if (static_cast<double>(framesSinceReset_) < 0.2 * rate) return;
    const double total = static_cast<double>(deviceQueued(b)) + static_cast<double>(fill_);
    const double high = std::max(static_cast<double>(b) + 0.05 * rate, 0.12 * rate);
    if (total <= high || (fillEma_ >= 0.0 && fillEma_ <= high)) return;
    const double minimum = static_cast<double>(crossfadeFrames(r));
    const double goal = std::max(std::min(high - 0.06 * rate, 1.5 * static_cast<double>(b)), minimum + b);
    if (total <= goal) return;
    const auto drop = static_cast<std::uint32_t>(std::min(static_cast<double>(fill_), std::trunc(total - goal)));
    if (static_cast<double>(drop) < minimum || static_cast<double>(fill_ - drop) < minimum) return;
    dropOldest(drop, true);
    if (fillEma_ >= 0.0) fillEma_ = goal;
}

void WasapiSinkNode::dropOldest(std::uint32_t n, bool trim) {
    n = std::min(n, fill_);
    if (n == 0) return;
    const std::uint32_t ch = channels_;
    const std::uint32_t fade = std::min({crossfadeFrames(deviceRate_ != 0 ? deviceRate_ : 48000u), n, fill_ - n});
    if (fade >= 64) {
        const double quarter = std::numbers::pi / 2.0 / static_cast<double>(fade);
        for (std::uint32_t i = 0; i < fade; ++i) {
            const double t = static_cast<double>(i) * quarter;
            const auto keptWeight = static_cast<float>(std::sin(t));
            const auto droppedWeight = static_cast<float>(std::cos(t));
            float* kept = ring_.data() + static_cast<std::size_t>((readIndex_ + n + i) % ringFrames_) * ch;
            const float* dropped = ring_.data() + static_cast<std::size_t>((readIndex_ + i) % ringFrames_) * ch;
            for (std::uint32_t c = 0; c < ch; ++c) kept[c] = kept[c] * keptWeight + dropped[c] * droppedWeight;
        }
    }
    fill_ -= n;
    readIndex_ = (readIndex_ + n) % ringFrames_;
    framesSinceReset_ = 0;
    if (trim) {
        trimmedFrames_.fetch_add(n, std::memory_order_relaxed);
        trimEvents_.fetch_add(1, std::memory_order_relaxed);
    } else {
        countDrop(n);
    }
}

}  // namespace kova
