/*
 * Converts one 9600-sample chunk of speech into the target voice. The input goes to 16 kHz behind
 * half a second of remembered context, and from that come content features, optionally blended
 * with rows from a retrieval index, and a pitch track; the generator turns both into audio, whose
 * context part is cut off before the rest returns to 48 kHz. Buffers, resamplers, filters and
 * context live in the state record and carry over between chunks, so chunks must be run in order
 * and one at a time. A profile object stamps the stages and books them when the run ends.
 */
#include "engine/voice/conversion/rvc_inference.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/process/engine_log.h"
#include "engine/voice/conversion/half_float.h"

namespace kova {

namespace {

constexpr std::uint32_t kContext = RvcBackendState::kContext;
constexpr std::uint32_t kWidth = RvcBackendState::kWidth;
constexpr std::uint32_t kNoiseChannels = 192;
constexpr std::uint32_t kSamplesPerFrame = 400;
// The generator's output for the context: 8000 / 320 = 25 content frames, doubled to 50, times 400
// samples. It must follow any change to kContext or kSamplesPerFrame.
constexpr std::uint32_t kDroppedSamples = 20000;

// One sequence per thread, so no lock is needed. The seed must not be zero, because the xorshift
// below would then return zero forever.
thread_local std::uint64_t rvcNoiseState = 0x1234567800000001ull;

std::uint64_t nextNoiseState() {
    std::uint64_t x = rvcNoiseState;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    rvcNoiseState = x;
    return x;
}

template <typename T>
void atLeast(std::vector<T>& v, std::size_t n) {
    // Grows only, so once the sizes have settled the chunks reuse the same memory.
    if (v.size() < n) v.resize(n);
}

// n must not be zero, since the sum is divided by it.
double rmsOf(const float* x, std::uint32_t n) {
    double sum = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    return std::sqrt(sum / n);
}

// Keeps the last kContext samples. With n = 3200 the newest 4800 old samples move to the front and
// the fresh ones fill the end.
void updateContext(std::vector<float>& context, const float* fresh, std::uint32_t n) {
    if (n < kContext) {
        std::memmove(context.data(), context.data() + n, (kContext - n) * sizeof(float));
        std::copy(fresh, fresh + n, context.end() - n);
    } else {
        std::copy(fresh + (n - kContext), fresh + n, context.begin());
    }
}

// The order of accepted decides, not the model's order. The result points into names and is valid
// only as long as that list is.
const char* findName(const std::vector<std::string>& names, std::initializer_list<const char*> accepted) {
    for (const char* candidate : accepted)
        for (const std::string& name : names)
            if (name == candidate) return name.c_str();
    return nullptr;
}

// Silent outputs pass the formant shifter too, so its delay stays constant.
void writeSilence(RvcBackendState& s, float* out) {
    std::fill(out, out + RvcBackendState::kChunk, 0.0f);
    s.formantShifter.process(out, RvcBackendState::kChunk);
}

}  // namespace

// Maps pitch in Hz to a step from 1 to 255 on a logarithmic scale: 50 Hz gives 1, 440 Hz gives
// 122, and 1100 Hz or more gives 255.
std::int64_t rvcCoarsePitch(float f0) {
    // Written as a negated comparison so that NaN falls to step 1 along with unvoiced frames.
    if (!(f0 >= 50.0f)) return 1;
    const double value = std::log(1.0 + static_cast<double>(std::min(f0, 1100.0f)) * (1.0 / 700.0)) * 290.13028 - 19.01691;
    return std::clamp<std::int64_t>(std::llround(value), 1, 255);
}

// Adds four uniform values in about ±2^63 to approximate a bell curve. After scaling, the
// deviation is about 0.66 and no value goes beyond about ±2.29.
float rvcNoiseValue() {
    const float s1 = static_cast<float>(static_cast<std::int64_t>(nextNoiseState()));
    const float s2 = static_cast<float>(static_cast<std::int64_t>(nextNoiseState()));
    const float s3 = static_cast<float>(static_cast<std::int64_t>(nextNoiseState()));
    const float s4 = static_cast<float>(static_cast<std::int64_t>(nextNoiseState()));
    return ((s4 + s3) + (s1 + s2)) * 6.1973e-20f;
}

RvcChunkProfile::RvcChunkProfile(RvcBackendState& s) : state(s) {
    // Equal stamps make the span of a stage that was not reached zero.
    t[0] = now();
    for (int i = 1; i < 7; ++i) t[i] = t[0];
}

// Logging from the destructor covers each way out of run, early returns included.
RvcChunkProfile::~RvcChunkProfile() { logRvcChunkProfile(*this); }

std::uint64_t RvcChunkProfile::now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void logRvcChunkProfile(RvcChunkProfile& p) {
    auto& c = p.state.profile;
    if (p.silent) {
        c[kRvcSilent].fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Neither silent nor voiced means the run failed; its partial times would distort the means.
    if (!p.voiced) return;
    const std::uint64_t voiced = c[kRvcVoiced].fetch_add(1, std::memory_order_relaxed) + 1;
    auto span = [&](int a, int b) { return p.t[b] > p.t[a] ? p.t[b] - p.t[a] : 0; };
    // The order must match the enum from kRvcResampleIn to kRvcTotal.
    const std::uint64_t stages[7] = {span(0, 1), span(1, 2), span(2, 3), span(3, 4), span(4, 5), span(5, 6), span(0, 6)};
    for (std::uint32_t i = 0; i < 7; ++i) c[kRvcResampleIn + i].fetch_add(stages[i], std::memory_order_relaxed);
    if (p.state.profileEach) {
        auto us = [](std::uint64_t ns) { return static_cast<int>(ns / 1000); };
        logNarrow("[rvcProfile] chunk#%llu total=%5d us  rs_in=%4d  cv=%5d  pitch=%4d  gen=%5d  rs_out=%4d  post=%4d\n",
                  static_cast<unsigned long long>(voiced), us(stages[6]), us(stages[0]), us(stages[1]), us(stages[2]),
                  us(stages[3]), us(stages[4]), us(stages[5]));
    }
}

// Returns false when a needed part is missing or a model fails, and out is then left unwritten. A
// silent chunk is a success.
bool RvcInference::run(RvcBackendState& s, const float* in, float* out) {
    const bool pitchUsable = (s.rmvpeDecoder && s.rmvpeDecoder->usable()) || s.yin;
    if (!s.contentVec || !s.generator || !s.resamplerIn || !s.resamplerOut || !pitchUsable || !in || !out) return false;
    RvcChunkProfile profile(s);

    // 1-2: to 16 kHz, whole 20 ms frames only.
    atLeast(s.in16, s.resamplerIn->maxOutputFrames(RvcBackendState::kChunk));
    const std::uint32_t r = s.resamplerIn->process(in, RvcBackendState::kChunk, s.in16.data(), static_cast<std::uint32_t>(s.in16.size()));
    // 3200 samples give 10 frames. A count of 3199 gives 9 frames, 2880 samples, and the remainder
    // is not used.
    const std::uint32_t n = r / 320 * 320;
    if (n < 320) {
        writeSilence(s, out);
        profile.silent = true;
        return true;
    }
    profile.t[1] = RvcChunkProfile::now();
    if (s.context.size() != kContext) s.context.assign(kContext, 0.0f);

    // 4: silence gate.
    const double rms = rmsOf(s.in16.data(), n);
    // About -42 dBFS. The negated comparison also sends a NaN level to silence, before it can
    // reach the models.
    if (!(rms >= 0.008)) {
        writeSilence(s, out);
        // Quiet input still enters the context, so the next voiced chunk is preceded by what was
        // really heard before it.
        updateContext(s.context, s.in16.data(), n);
        profile.silent = true;
        return true;
    }

    // 5-7: content features.
    const std::uint32_t l = kContext + n;
    // Exact, as both the context and n are multiples of 320. A full chunk has l = 11200, c = 35
    // and f = 70.
    const std::uint32_t c = l / 320;
    const std::uint32_t f = 2 * c;
    atLeast(s.analysis, l);
    std::copy(s.context.begin(), s.context.end(), s.analysis.begin());
    std::copy(s.in16.begin(), s.in16.begin() + n, s.analysis.begin() + kContext);
    float peak = 0.0f;
    for (std::uint32_t i = 0; i < l; ++i) peak = std::max(peak, std::fabs(s.analysis[i]));
    // Only turns down: a peak of 1.9 gives 0.5. Context and fresh samples share the gain, so no
    // step appears where they meet. The pitch estimate below uses the unscaled samples.
    const float gain = peak > 0.95f ? 0.95f / peak : 1.0f;
    atLeast(s.cvInput, l);
    for (std::uint32_t i = 0; i < l; ++i) s.cvInput[i] = s.analysis[i] * gain;
    atLeast(s.cvOutput, std::size_t{c} * kWidth);
    // The buffer is reused, so it is cleared to keep rows of an earlier chunk out of this one.
    std::fill(s.cvOutput.begin(), s.cvOutput.begin() + std::size_t{c} * kWidth, 0.0f);
    {
        const auto& inNames = s.contentVec->inputNames();
        const auto& outNames = s.contentVec->outputNames();
        const char* inName = inNames.empty() ? "source" : inNames[0].c_str();
        const char* outName = outNames.empty() ? "embed" : outNames[0].c_str();
        const float* inData = s.cvInput.data();
        float* outData = s.cvOutput.data();
        std::vector<std::int64_t> inShape{1, 1, l};
        std::vector<std::int64_t> outShape{1, c, kWidth};
        if (!s.contentVec->run(&inName, &inData, &inShape, 1, &outName, &outData, &outShape, 1)) return false;
    }

    // 8-9: frame doubling and retrieval.
    const std::size_t values = std::size_t{f} * kWidth;
    atLeast(s.features, values);
    atLeast(s.features0, values);
    for (std::uint32_t j = 0; j < f; ++j) {
        // With f = 2 * c this is j / 2, so the rows run 0, 0, 1, 1, 2, 2 and so on.
        const std::uint32_t source = std::min(static_cast<std::uint32_t>(std::uint64_t{j} * c / f), c - 1);
        std::copy_n(s.cvOutput.begin() + std::size_t{source} * kWidth, kWidth, s.features.begin() + std::size_t{j} * kWidth);
    }
    // An unblended copy, needed by the blend below and again by the protection of unvoiced frames.
    std::copy_n(s.features.begin(), values, s.features0.begin());
    // Retrieval needs rows as wide as the features: another width would overrun them.
    const bool retrieval = s.index && s.index->record().d == kWidth;
    // Read once, so that a change from the render thread cannot split a chunk between two
    // settings.
    const float alpha = s.alpha.load(std::memory_order_relaxed);
    if (retrieval && alpha > 0.0f) {
        atLeast(s.retrieved, values);
        const std::uint32_t k = s.k.load(std::memory_order_relaxed);
        const auto nprobe = static_cast<std::int32_t>(s.nprobe.load(std::memory_order_relaxed));
        s.searchScratch.reserveFor(s.index->record());
        if (k <= 1)
            s.index->searchNearest(s.features.data(), f, nprobe, s.retrieved.data(), s.searchScratch);
        else
            s.index->searchTopK(s.features.data(), f, nprobe, static_cast<std::int32_t>(k), s.retrieved.data(), s.searchScratch);
        for (std::size_t i = 0; i < values; ++i) s.features[i] = alpha * s.retrieved[i] + (1.0f - alpha) * s.features0[i];
    }
    profile.t[2] = RvcChunkProfile::now();

    // 10-13: pitch.
    atLeast(s.f0Estimated, l / 160 + 8);
    std::uint32_t m = 0;
    if (s.rmvpeDecoder && s.rmvpeDecoder->usable()) {
        m = s.rmvpeDecoder->estimate(s.analysis.data(), l, s.f0Estimated.data());
    } else {
        // The fallback estimator gets 944 zeros on each side of the analysis window, 1888 in all.
        atLeast(s.padded, l + 1888);
        std::fill_n(s.padded.begin(), 944, 0.0f);
        std::copy_n(s.analysis.begin(), l, s.padded.begin() + 944);
        std::fill_n(s.padded.begin() + 944 + l, 944, 0.0f);
        m = s.yin->estimate(s.padded.data(), l + 1888, s.f0Estimated.data());
    }
    s.smoother.reserve(m);
    s.smoother.apply(s.f0Estimated.data(), m);
    atLeast(s.f0, f);
    atLeast(s.coarse, f);
    // Twelve semitones double the pitch; -12 halves it.
    const float factor = std::pow(2.0f, s.semitones.load(std::memory_order_relaxed) * (1.0f / 12.0f));
    for (std::uint32_t i = 0; i < f; ++i) {
        // Spreads m estimates over f frames by position. With m = 71 and f = 70 the last frame
        // reads 69 * 71 / 70 = 69. No estimates at all means pitch 0, which counts as unvoiced.
        const float source = m == 0 ? 0.0f : s.f0Estimated[std::min(static_cast<std::uint32_t>(std::uint64_t{i} * m / f), m - 1)];
        const float shifted = source * factor;
        s.f0[i] = shifted;
        s.coarse[i] = rvcCoarsePitch(shifted);
    }
    const float protect = s.protect.load(std::memory_order_relaxed);
    if (retrieval && protect < 1.0f) {
        for (std::uint32_t i = 0; i < f; ++i) {
            // Goes by the shifted pitch, so a 60 Hz frame lowered by 12 semitones counts as
            // unvoiced. There, alpha 0.5 and protect 0.33 leave a retrieved share of 0.165.
            const float w = s.f0[i] > 50.0f ? 1.0f : protect;
            float* x = s.features.data() + std::size_t{i} * kWidth;
            const float* x0 = s.features0.data() + std::size_t{i} * kWidth;
            for (std::uint32_t d = 0; d < kWidth; ++d) x[d] = w * x[d] + (1.0f - w) * x0[d];
        }
    }
    atLeast(s.featsHalf, values);
    for (std::size_t i = 0; i < values; ++i) s.featsHalf[i] = floatToHalf(s.features[i]);
    profile.t[3] = RvcChunkProfile::now();

    // 16-17: the generator, inputs in the model's own order.
    const auto& names = s.generator->inputNames();
    const char* featsName = findName(names, {"feats", "phone"});
    const char* lengthName = findName(names, {"p_len", "phone_lengths"});
    const char* coarseName = findName(names, {"pitch"});
    const char* pitchfName = findName(names, {"pitchf"});
    const char* speakerName = findName(names, {"sid", "ds"});
    const char* noiseName = findName(names, {"rnd"});
    // Checked before any input is built. The noise input is not in the list because a model may do
    // without it.
    if (!featsName || !lengthName || !coarseName || !pitchfName || !speakerName) {
        std::string line = "[RvcInference] generator is missing a required input name (feats/p_len/pitch/pitchf/sid). Available: ";
        for (const std::string& name : names) line += name + " ";
        logNarrow("%s\n", line.c_str());
        return false;
    }
    if (noiseName) {
        atLeast(s.rndHalf, std::size_t{f} * kNoiseChannels);
        for (std::size_t i = 0; i < std::size_t{f} * kNoiseChannels; ++i) s.rndHalf[i] = floatToHalf(rvcNoiseValue());
    }
    std::int64_t length = f;
    std::int64_t speaker = 0;
    // A full chunk gives 70 * 400 = 28000 samples, of which the first 20000 belong to the context.
    const std::size_t g = std::size_t{f} * kSamplesPerFrame;
    atLeast(s.generatedHalf, g);
    std::fill_n(s.generatedHalf.begin(), g, std::uint16_t{0});  // a short output leaves no stale tail
    {
        OnnxTensorSpec inputs[6];
        std::size_t count = 0;
        for (const std::string& name : names) {
            OnnxTensorSpec tensor;
            tensor.name = name.c_str();
            // Both names come from the same list, so the match holds even when only the pointers
            // are compared.
            if (tensor.name == featsName) {
                tensor = {featsName, OnnxElementType::Float16, s.featsHalf.data(), {1, f, kWidth}};
            } else if (tensor.name == lengthName) {
                tensor = {lengthName, OnnxElementType::Int64, &length, {1}};
            } else if (tensor.name == coarseName) {
                tensor = {coarseName, OnnxElementType::Int64, s.coarse.data(), {1, f}};
            } else if (tensor.name == pitchfName) {
                tensor = {pitchfName, OnnxElementType::Float32, s.f0.data(), {1, f}};
            } else if (tensor.name == speakerName) {
                tensor = {speakerName, OnnxElementType::Int64, &speaker, {1}};
            } else if (tensor.name == noiseName) {
                tensor = {noiseName, OnnxElementType::Float16, s.rndHalf.data(), {1, kNoiseChannels, f}};
            } else {
                // An input that none of the accepted names covers is not passed to the model.
                continue;
            }
            if (count < 6) inputs[count++] = std::move(tensor);
        }
        const auto& outNames = s.generator->outputNames();
        OnnxTensorSpec output{outNames.empty() ? "audio" : outNames[0].c_str(), OnnxElementType::Float16,
                              s.generatedHalf.data(), {1, 1, static_cast<std::int64_t>(g)}};
        if (!s.generator->runTyped(inputs, count, &output, 1)) return false;
    }
    atLeast(s.generated, g);
    for (std::size_t i = 0; i < g; ++i) s.generated[i] = halfToFloat(s.generatedHalf[i]);
    profile.t[4] = RvcChunkProfile::now();

    // 18: back to 48 kHz, the context's samples dropped.
    std::uint32_t produced = 0;
    // Holds for any chunk that gets here: the least n, 320, gives 26 content frames and g = 20800.
    // A full chunk leaves 8000 samples, 200 ms at 40 kHz, which become 9600.
    if (g > kDroppedSamples) {
        const auto rest = static_cast<std::uint32_t>(g - kDroppedSamples);
        atLeast(s.out48, s.resamplerOut->maxOutputFrames(rest));
        produced = s.resamplerOut->process(s.generated.data() + kDroppedSamples, rest, s.out48.data(),
                                           static_cast<std::uint32_t>(s.out48.size()));
    }
    // The resampler may return more or fewer samples than a chunk; a surplus is cut and a
    // shortfall is filled with zeros.
    const std::uint32_t copied = std::min(produced, RvcBackendState::kChunk);
    std::copy_n(s.out48.begin(), copied, out);
    std::fill(out + copied, out + RvcBackendState::kChunk, 0.0f);
    profile.t[5] = RvcChunkProfile::now();

    // 19: formant, post filter, loudness, clamp, context.
    s.formantShifter.shiftSemitones = std::clamp(s.formant.load(std::memory_order_relaxed), -12.0f, 12.0f);
    s.formantShifter.process(out, RvcBackendState::kChunk);
    s.postFilter.process(out, RvcBackendState::kChunk);
    const double rmsIn = rmsOf(in, 1024);
    const double rmsOut = rmsOf(out, 1024);
    // The square root corrects only half of the level difference in decibels: 0.2 in and 0.05 out
    // is a ratio of 4 and a gain of 2. The gain stops at 4, and a nearly silent side leaves it at
    // 1, which also avoids dividing by zero.
    const float loudness = rmsIn > 0.00001 && rmsOut > 0.00001 ? static_cast<float>(std::min(std::sqrt(rmsIn / rmsOut), 4.0)) : 1.0f;
    for (std::uint32_t i = 0; i < RvcBackendState::kChunk; ++i) out[i] = std::clamp(out[i] * loudness, -0.98f, 0.98f);
    // Done last, because the analysis above needed the context from before this chunk. It stores
    // the samples without the peak gain.
    updateContext(s.context, s.in16.data(), n);
    profile.t[6] = RvcChunkProfile::now();
    // Set only here, so a run that failed halfway is not counted as voiced.
    profile.voiced = true;
    return true;
}

}  // namespace kova
