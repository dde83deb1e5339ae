#include "engine/core/nodes/converter_node.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "engine/process/engine_log.h"

namespace kova {

SrcNode::SrcNode(std::uint32_t inRate, std::uint32_t outRate, const float* driftAdjust)
    : inRate_(inRate), outRate_(outRate), driftAdjust_(driftAdjust), expectedRate_(inRate) {}

SrcNode::~SrcNode() { release(); }

bool SrcNode::prepare(std::uint32_t maxBlockFrames, std::uint32_t channels, std::uint32_t sampleRate) {
    (void)sampleRate;  // the rates come from construction
    return setUp(maxBlockFrames, channels, true);
}

bool SrcNode::prepareQuietly(std::uint32_t maxBlockFrames, std::uint32_t channels) {
    return setUp(maxBlockFrames, channels, false);
}

bool SrcNode::setUp(std::uint32_t maxBlockFrames, std::uint32_t channels, bool announce) {
    channels_ = channels != 0 ? channels : 2u;
    maxBlockFrames_ = maxBlockFrames != 0 ? maxBlockFrames : 4096u;
    if (isPassThrough()) return true;
    if (needsNoState() && converter_ == nullptr) {
        carryFrames_ = 0;
        readIndex_ = 0;
        fill_ = 0;
        lastRatio_ = 0.0;
        return true;
    }

    if (converter_ != nullptr) src_delete(converter_);
    int error = 0;
    converter_ = src_new(SRC_SINC_FASTEST, static_cast<int>(channels_), &error);
    if (converter_ == nullptr) {
        if (announce) logWide(u"[SrcNode] src_new failed: %d\n", error);
        return false;
    }

    // A zero input rate has no ratio; sized as for equal rates, and every conversion fails. A
    // node that follows its input keeps these sizes at any later rate: its source reads what
    // the period's frames are worth at the stream's rate, so one conversion makes at most
    // about a block, and the queue takes what a conversion cannot.
    const double estimate =
        (inRate_ != 0 && outRate_ > inRate_) ? static_cast<double>(outRate_) / static_cast<double>(inRate_) : 1.0;
    outFrames_ = static_cast<std::uint32_t>(std::trunc(static_cast<double>(maxBlockFrames_) * estimate)) + 64u;
    fifoFrames_ = 2u * outFrames_;
    const std::size_t ch = channels_;
    carry_.assign(2u * maxBlockFrames_ * ch, 0.0f);
    assembly_.assign(3u * maxBlockFrames_ * ch, 0.0f);
    fifo_.assign(static_cast<std::size_t>(fifoFrames_) * ch, 0.0f);
    converted_.assign(static_cast<std::size_t>(outFrames_) * ch, 0.0f);
    carryFrames_ = 0;
    readIndex_ = 0;
    fill_ = 0;
    lastRatio_ = 0.0;
    fresh_.store(true, std::memory_order_relaxed);
    if (announce && !(follows_ && inRate_ == outRate_)) logInitialized();
    return true;
}

bool SrcNode::readyFor(std::uint32_t rate) {
    if (!follows_ || converter_ != nullptr || rate == 0 || (rate == outRate_ && driftAdjust_ == nullptr)) return true;
    if (spare_ == nullptr || spare_->taken.exchange(true, std::memory_order_acq_rel)) return false;
    SrcNode& holder = spare_->holder;
    if (holder.converter_ == nullptr || holder.channels_ != channels_ || holder.maxBlockFrames_ != maxBlockFrames_) {
        spare_->taken.store(false, std::memory_order_release);
        return false;
    }
    takeStateFrom(holder);
    return true;
}

void SrcNode::takeStateFrom(SrcNode& other) {
    std::swap(converter_, other.converter_);
    carry_.swap(other.carry_);
    assembly_.swap(other.assembly_);
    fifo_.swap(other.fifo_);
    converted_.swap(other.converted_);
    std::swap(outFrames_, other.outFrames_);
    std::swap(fifoFrames_, other.fifoFrames_);
    const bool fresh = fresh_.load(std::memory_order_relaxed);
    fresh_.store(other.fresh_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    other.fresh_.store(fresh, std::memory_order_relaxed);
    carryFrames_ = 0;
    readIndex_ = 0;
    fill_ = 0;
    lastRatio_ = 0.0;
}

void SrcNode::takeInputRate(std::uint32_t rate) {
    inRate_ = rate;
    if (converter_ != nullptr && src_reset(converter_) == 0) fresh_.store(true, std::memory_order_relaxed);
    carryFrames_ = 0;
    readIndex_ = 0;
    fill_ = 0;
    lastRatio_ = 0.0;
}

void SrcNode::process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) {
    run(out, inputs, inputCount, false);
}

void SrcNode::processHandingOn(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) {
    run(out, inputs, inputCount, true);
}

void SrcNode::run(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount, bool handOn) {
    const std::uint32_t want = out.frames;
    out.frames = 0;
    if (inputCount == 0 || inputs == nullptr || out.data == nullptr || want == 0) return;
    const AudioBlock& in = inputs[0];
    const std::size_t ch = channels_;
    // Blocks of another layout than prepared would overrun the buffers.
    if (out.channels != channels_ || (in.data != nullptr && in.frames != 0 && in.channels != channels_)) return;

    // A block at another rate than the last is a new stream's: converted at its own rate from
    // its first frame, with nothing of the old stream's conversion before it.
    if (follows_ && reportedRate_ != 0 && reportedRate_ != inRate_) takeInputRate(reportedRate_);
    if (isPassThrough() || (follows_ && inRate_ == outRate_ && driftAdjust_ == nullptr)) {
        if (in.data == nullptr) return;
        const std::uint32_t n = std::min(in.frames, want);
        if (handOn) {
            out.data = in.data;
        } else {
            std::memcpy(out.data, in.data, n * ch * sizeof(float));
        }
        out.frames = n;
        return;
    }
    if (converter_ == nullptr) return;

    const std::uint32_t inFrames = in.data != nullptr ? std::min(in.frames, maxBlockFrames_) : 0u;
    const float* source = in.data;
    std::uint32_t sourceFrames = inFrames;
    if (carryFrames_ > 0) {
        float* assembly = assembly_.data();
        std::memcpy(assembly, carry_.data(), carryFrames_ * ch * sizeof(float));
        if (inFrames > 0) std::memcpy(assembly + carryFrames_ * ch, in.data, inFrames * ch * sizeof(float));
        source = assembly;
        sourceFrames = carryFrames_ + inFrames;
    }

    if (sourceFrames > 0) {
        const std::uint32_t space = std::min(outFrames_, fifoFrames_ - fill_);
        // A full queue means the consumer stopped draining: this period's input is dropped
        // and the carry waits.
        if (space > 0) {
            double ratio = inRate_ != 0 ? static_cast<double>(outRate_) / static_cast<double>(inRate_) : 0.0;
            if (driftAdjust_ != nullptr) {
                const float drift = *driftAdjust_;
                if (std::fabs(drift) < kMaxDrift) ratio *= 1.0 + static_cast<double>(drift);
            }
            lastRatio_ = ratio;
            // The converter writes where its frames go: straight into the output when the
            // queue is empty and all it may make fits there (it leaves as one block), else into
            // the queue when the room ahead of its write index holds all it may make; only a
            // conversion that would wrap goes through its own buffer.
            const std::uint32_t writeIndex = (readIndex_ + fill_) % fifoFrames_;
            const bool direct = fill_ == 0 && space <= want;
            const bool inPlace = !direct && fifoFrames_ - writeIndex >= space;
            SRC_DATA data{};
            data.data_in = source;
            data.data_out = direct ? out.data : inPlace ? fifo_.data() + writeIndex * ch : converted_.data();
            data.input_frames = static_cast<long>(sourceFrames);
            data.output_frames = static_cast<long>(space);
            data.end_of_input = 0;
            data.src_ratio = ratio;
            if (fresh_.load(std::memory_order_relaxed)) fresh_.store(false, std::memory_order_relaxed);
            if (src_process(converter_, &data) != 0) {
                carryFrames_ = 0;
                return;
            }
            const auto generated = static_cast<std::uint32_t>(data.output_frames_gen);
            const auto consumed = static_cast<std::uint32_t>(data.input_frames_used);

            // Append to the fifo, wrapping.
            if (!direct && !inPlace) {
                std::uint32_t at = writeIndex;
                std::uint32_t done = 0;
                while (done < generated) {
                    const std::uint32_t run = std::min(generated - done, fifoFrames_ - at);
                    std::memcpy(fifo_.data() + at * ch, converted_.data() + done * ch, run * ch * sizeof(float));
                    done += run;
                    at = (at + run) % fifoFrames_;
                }
            }
            if (!direct) fill_ += generated;

            // Keep the newest unconsumed frames, at most 2 x maxBlockFrames, for the next period.
            const std::uint32_t left = sourceFrames - std::min(consumed, sourceFrames);
            const std::uint32_t keep = std::min(left, 2u * maxBlockFrames_);
            if (keep > 0) {
                std::memmove(carry_.data(), source + (sourceFrames - keep) * ch, keep * ch * sizeof(float));
            }
            carryFrames_ = keep;
            if (direct) {
                out.frames = generated;
                return;
            }
        }
    }

    const std::uint32_t n = std::min(fill_, want);
    std::uint32_t done = 0;
    while (done < n) {
        const std::uint32_t run = std::min(n - done, fifoFrames_ - readIndex_);
        std::memcpy(out.data + done * ch, fifo_.data() + readIndex_ * ch, run * ch * sizeof(float));
        done += run;
        readIndex_ = (readIndex_ + run) % fifoFrames_;
    }
    fill_ -= n;
    out.frames = n;
}

bool SrcNode::restart() {
    if (isPassThrough()) return true;
    if (!rewind()) return prepare(maxBlockFrames_, channels_, outRate_);
    logInitialized();
    return true;
}

bool SrcNode::rewind() {
    if (isPassThrough()) return true;
    if (converter_ == nullptr) return false;
    // A converter that has converted nothing since its last reset needs none.
    if (!isFresh()) {
        if (src_reset(converter_) != 0) return false;
        fresh_.store(true, std::memory_order_relaxed);
    }
    carryFrames_ = 0;
    readIndex_ = 0;
    fill_ = 0;
    lastRatio_ = 0.0;
    return true;
}

void SrcNode::logInitialized() const {
    logWide(u"[SrcNode] Initialized: %u \u2192 %u Hz, %u ch\n", inRate_, outRate_, channels_);
}

void SrcNode::release() {
    if (converter_ != nullptr) src_delete(converter_);
    converter_ = nullptr;
    carryFrames_ = 0;
    readIndex_ = 0;
    fill_ = 0;
}

void SrcNode::appendResidentRegions(std::vector<ResidentRegion>& regions) const {
    regions.push_back(ResidentRegion{this, sizeof(*this)});
    if (converter_ == nullptr) return;
    auto bytesOf = [](const std::vector<float>& v) { return v.size() * sizeof(float); };
    regions.push_back(ResidentRegion{carry_.data(), bytesOf(carry_)});
    regions.push_back(ResidentRegion{assembly_.data(), bytesOf(assembly_)});
    regions.push_back(ResidentRegion{fifo_.data(), bytesOf(fifo_)});
    regions.push_back(ResidentRegion{converted_.data(), bytesOf(converted_)});
    // libsamplerate keeps its converter state private, so its own memory cannot be named here.
    regions.push_back(ResidentRegion{});
    regions.push_back(ResidentRegion{});
    regions.push_back(ResidentRegion{});
}

}  // namespace kova
