/*
 * Wraps one libsamplerate converter for a single channel of float audio. init leaves the object
 * either in pass-through or with a converter and a fixed ratio, and process then copies or
 * converts accordingly. An error inside process is only recorded in two atomics, which
 * reportProcessErrors later drains and logs. Nothing but those atomics is synchronised, so init
 * and release must not overlap a running process.
 */
#include "engine/core/dsp/resampler.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/process/engine_log.h"

namespace kova {

namespace {
// libsamplerate's error numbers; the enum naming them is not in its public header.
constexpr int kSrcErrMallocFailed = 1;
constexpr int kSrcErrBadSrcRatio = 6;

const char* errorText(int error) {
    const char* text = src_strerror(error);
    return text != nullptr ? text : "Unknown error.";
}
}  // namespace

Resampler::~Resampler() { release(); }

int Resampler::converterTypeForQuality(std::uint32_t quality) {
    // Our numbering puts linear before zero-order hold; libsamplerate's is the other way round.
    switch (quality) {
        case 0: return SRC_SINC_BEST_QUALITY;
        case 1: return SRC_SINC_MEDIUM_QUALITY;
        case 2: return SRC_SINC_FASTEST;
        case 3: return SRC_LINEAR;
        case 4: return SRC_ZERO_ORDER_HOLD;
        default: return SRC_SINC_FASTEST;
    }
}

bool Resampler::init(std::uint32_t inRate, std::uint32_t outRate, std::uint32_t quality) {
    release();
    channels_ = 1;
    // release has already restored pass-through, so equal rates need nothing further.
    if (inRate == outRate) return true;

    // A zero input rate becomes ratio 0, which the check below refuses, so no division by zero
    // happens.
    const double ratio = inRate == 0 ? 0.0 : static_cast<double>(outRate) / static_cast<double>(inRate);
    int error = 0;
    SRC_STATE* state = nullptr;
    // A ratio libsamplerate cannot convert would fail every process call; refuse it here.
    if (src_is_valid_ratio(ratio) == 0) {
        error = kSrcErrBadSrcRatio;
    } else {
        state = src_new(converterTypeForQuality(quality), 1, &error);
    }
    if (state == nullptr) {
        if (error == 0) error = kSrcErrMallocFailed;
        // On failure the state set by release remains: process copies its input unconverted.
        logWide(u"[Resampler] Init failed: %hs\n", errorText(error));
        return false;
    }
    converter_ = state;
    converterType_ = converterTypeForQuality(quality);
    ratio_ = ratio;
    passThrough_ = false;
    return true;
}

std::uint32_t Resampler::process(const float* in, std::uint32_t inFrames, float* out, std::uint32_t outCapacity) {
    if (in == nullptr || out == nullptr || inFrames == 0 || outCapacity == 0) return 0;
    if (passThrough_ || converter_ == nullptr) {
        const std::uint32_t n = std::min(inFrames, outCapacity);
        // memmove allows in and out to overlap or be the same buffer.
        std::memmove(out, in, n * sizeof(float));
        return n;
    }
    // The linear and zero-order-hold converters now and then leave the last input frame
    // unconsumed although output space remains; hand it over again rather than lose it.
    std::uint32_t used = 0;
    std::uint32_t written = 0;
    for (int call = 0; call < 4 && used < inFrames && written < outCapacity; ++call) {
        SRC_DATA data{};
        data.data_in = in + used;
        data.data_out = out + written;
        data.input_frames = static_cast<long>(inFrames - used);
        data.output_frames = static_cast<long>(outCapacity - written);
        // The stream goes on with the next call, so the converter keeps its history instead of
        // flushing it.
        data.end_of_input = 0;
        data.src_ratio = ratio_;
        const int error = src_process(converter_, &data);
        if (error != 0) {
            // The code is stored before the release increment, so the acquire exchange that sees
            // the count also sees the code.
            lastProcessError_.store(error, std::memory_order_relaxed);
            processErrors_.fetch_add(1, std::memory_order_release);
            return 0;
        }
        used += static_cast<std::uint32_t>(data.input_frames_used);
        written += static_cast<std::uint32_t>(data.output_frames_gen);
        // Without progress on the input, the next pass would only offer the same frames again.
        if (data.input_frames_used == 0) break;
    }
    return written;
}

std::uint32_t Resampler::maxOutputFrames(std::uint32_t n) const {
    if (passThrough_) return n;
    // The product is cut to whole frames and 32 are added as margin: 480 frames at ratio 1/3 give
    // 160 + 32 = 192.
    return static_cast<std::uint32_t>(std::trunc(static_cast<double>(n) * ratio_)) + 32u;
}

void Resampler::release() {
    if (converter_ != nullptr) src_delete(converter_);
    converter_ = nullptr;
    converterType_ = -1;
    ratio_ = 1.0;
    passThrough_ = true;
}

std::uint32_t Resampler::reportProcessErrors() {
    // Fetching and clearing in one step carries errors counted meanwhile over to the next call.
    const std::uint32_t errors = processErrors_.exchange(0, std::memory_order_acquire);
    if (errors != 0) {
        logWide(u"[Resampler] Process error: %hs\n", errorText(lastProcessError_.load(std::memory_order_relaxed)));
    }
    return errors;
}

}  // namespace kova
