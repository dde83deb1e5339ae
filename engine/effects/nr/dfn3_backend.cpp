/*
 * Runs the streaming model one frame at a time and carries its recurrent state between frames by
 * alternating two bindings instead of copying tensors. init() obtains a session that other
 * backends may share, allocates and binds the buffers, and proves both bindings on silence.
 * process() then copies a frame in, runs the binding that is due and copies the result out, or
 * substitutes delayed dry input when the run fails. Buffers, bindings and counters belong to each
 * backend, so several can keep separate histories over one session. Nothing here locks, so calls
 * on one backend must not overlap.
 */
#include "engine/effects/nr/dfn3_backend.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "engine/effects/nr/dfn3_model_path.h"
#include "engine/effects/nr/dfn3_session_cache.h"
#include "engine/effects/nr/dfn3_tap_patch.h"
#include "engine/process/engine_log.h"

namespace kova {

// Each element count must equal the product of the used dimensions, as 1 x 64 x 5 x 96 = 30720,
// because it sizes the buffer that the shape is laid over.
const Dfn3StateTensor dfn3StateTensors[kDfn3StateCount] = {
    {"erb_norm_state", "new_erb_norm_state", {32, 0, 0, 0}, 1, 32},
    {"band_unit_norm_state", "new_band_unit_norm_state", {1, 96, 1, 0}, 3, 96},
    {"analysis_mem", "new_analysis_mem", {480, 0, 0, 0}, 1, 480},
    {"synthesis_mem", "new_synthesis_mem", {480, 0, 0, 0}, 1, 480},
    {"rolling_erb_buf", "new_rolling_erb_buf", {1, 1, 3, 32}, 4, 96},
    {"rolling_feat_spec_buf", "new_rolling_feat_spec_buf", {1, 2, 3, 96}, 4, 576},
    {"rolling_c0_buf", "new_rolling_c0_buf", {1, 64, 5, 96}, 4, 30720},
    {"rolling_spec_buf_x", "new_rolling_spec_buf_x", {5, 481, 2, 0}, 3, 4810},
    {"rolling_spec_buf_y", "new_rolling_spec_buf_y", {7, 481, 2, 0}, 3, 6734},
    {"enc_hidden", "new_enc_hidden", {1, 1, 256, 0}, 3, 256},
    {"erb_dec_hidden", "new_erb_dec_hidden", {2, 1, 256, 0}, 3, 512},
    {"df_dec_hidden", "new_df_dec_hidden", {2, 1, 256, 0}, 3, 512},
};

namespace {

// Row numbers in the table above: resetState() seeds these two tensors with ramps, so reordering
// the rows means changing these too.
constexpr std::size_t kErbNorm = 0;
constexpr std::size_t kBandUnitNorm = 1;
constexpr std::uint32_t kHistoryFrames = 4;

// The spec only points at the caller's buffer, which has to stay in place for as long as the
// binding built from it.
OnnxTensorSpec floatSpec(const char* name, float* data, std::vector<std::int64_t> shape) {
    return OnnxTensorSpec{name, OnnxElementType::Float32, data, std::move(shape)};
}

// Takes the first rank entries, so the padding zeros are left out: {1, 96, 1, 0} with rank 3
// becomes {1, 96, 1}.
std::vector<std::int64_t> shapeOf(const Dfn3StateTensor& tensor) {
    return std::vector<std::int64_t>(tensor.dims, tensor.dims + tensor.rank);
}

}  // namespace

DFN3Backend::~DFN3Backend() { release(); }

NRBackendInfo DFN3Backend::info() const {
    NRBackendInfo info;
    info.name = "DeepFilterNet3";
    info.sampleRate = 48000;
    info.frameSize = kFrame;
    info.latencyMs = 40.0f;
    info.latencySamples = kLatency;
    return info;
}

bool DFN3Backend::init(const char* modelPath) {
    release();
    std::u16string path;
    if (modelPath && modelPath[0]) {
        // Bytes widen one to one; the step through unsigned char keeps 0xE9 at 0x00E9 where a
        // signed char would extend to 0xFFE9.
        for (const char* p = modelPath; *p; ++p) path += static_cast<char16_t>(static_cast<unsigned char>(*p));
    } else {
        path = findDfn3ModelPath();
    }
    if (path.empty()) {
        logWide(u"[DFN3] model not found (models\\nr\\dfn3_stream.onnx) \u2014 run scripts\\fetch-models.ps1 or set "
                u"KOVA_MODEL_ROOT\n");
        return false;
    }
    try {
        session_ = acquireDfn3Session(path, hasTap_);
    } catch (const std::exception& error) {
        logWide(u"[DFN3] session creation failed: %hs\n", error.what());
        session_.reset();
        hasTap_ = false;
        return false;
    }
    for (std::size_t i = 0; i < kDfn3StateCount; ++i) {
        stateA_[i].assign(static_cast<std::size_t>(dfn3StateTensors[i].elements), 0.0f);
        stateB_[i].assign(static_cast<std::size_t>(dfn3StateTensors[i].elements), 0.0f);
    }
    inputFrame_.assign(kFrame, 0.0f);
    outputFrame_.assign(kFrame, 0.0f);
    tapSpectrum_.assign(962, 0.0f);
    dryHistory_.assign(kFrame * kHistoryFrames, 0.0f);

    // Binding 0 reads A and writes B, binding 1 the reverse. Frame 0 leaves its state in B, frame
    // 1 reads it there and writes A, and frame 2 starts from A again. The audio and tap buffers
    // are common to both.
    for (int b = 0; b < 2; ++b) {
        auto& reads = b == 0 ? stateA_ : stateB_;
        auto& writes = b == 0 ? stateB_ : stateA_;
        std::vector<OnnxTensorSpec> inputs{floatSpec("input_frame", inputFrame_.data(), {kFrame})};
        std::vector<OnnxTensorSpec> outputs{floatSpec("enhanced_audio_frame", outputFrame_.data(), {kFrame})};
        for (std::size_t i = 0; i < kDfn3StateCount; ++i) {
            inputs.push_back(floatSpec(dfn3StateTensors[i].inputName, reads[i].data(), shapeOf(dfn3StateTensors[i])));
            outputs.push_back(floatSpec(dfn3StateTensors[i].outputName, writes[i].data(), shapeOf(dfn3StateTensors[i])));
        }
        if (hasTap_) outputs.push_back(floatSpec(kSpectralTapName, tapSpectrum_.data(), {481, 2}));
        bindings_[b] = session_->createBinding(inputs.data(), inputs.size(), outputs.data(), outputs.size());
        if (bindings_[b] < 0) {
            logWide(u"[DFN3] could not bind the graph I/O (signature mismatch?) \u2014 falling back\n");
            // When only the second binding failed, this also gives back the first one's slot.
            release();
            return false;
        }
    }

    resetState();
    float silence[kFrame] = {};
    float out[kFrame];
    // Two frames, because a successful run flips the binding, so each of the two is tried once.
    for (int frame = 0; frame < 2; ++frame) {
        process(silence, out);
        if (!ready_) {
            logWide(u"[DFN3] model loaded but inference failed (signature mismatch?) \u2014 falling back\n");
            release();
            return false;
        }
    }
    // Drops the state that the silence left behind. ready_ stays true, so the backend counts as
    // ready before its first real frame.
    resetState();
    logWide(u"[DFN3] Initialized: %ls (frame=%u, delay=%u, taps=%d)\n", path.c_str(), kFrame, kLatency,
            hasTap_ ? 1 : 0);
    return true;
}

// The seeds go into A alone because nextBinding_ returns to 0 and binding 0 reads A. Buffers are
// filled in place, which keeps the bound pointers valid.
void DFN3Backend::resetState() {
    for (std::size_t i = 0; i < kDfn3StateCount; ++i) {
        std::fill(stateA_[i].begin(), stateA_[i].end(), 0.0f);
        std::fill(stateB_[i].begin(), stateB_[i].end(), 0.0f);
    }
    std::vector<float>& erb = stateA_[kErbNorm];
    // An even ramp from -60 at index 0 to -90 at index 31.
    for (std::size_t i = 0; i < erb.size(); ++i) erb[i] = -60.0f - static_cast<float>(i) * (30.0f / 31.0f);
    std::vector<float>& unit = stateA_[kBandUnitNorm];
    // An even ramp from 0.001 at index 0 to 0.0001 at index 95.
    for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = 0.001f - static_cast<float>(i) * (0.0009f / 95.0f);
    std::fill(dryHistory_.begin(), dryHistory_.end(), 0.0f);
    dryIndex_ = 0;
    failureCount_ = 0;
    nextBinding_ = 0;
}

float DFN3Backend::process(const float* in, float* out) {
    if (!session_ || bindings_[0] < 0) {
        ready_ = false;
        // memmove lets in and out overlap. The main path can work in place too, since it copies
        // the input away before it writes out.
        std::memmove(out, in, kFrame * sizeof(float));
        return 0.0f;
    }
    std::memcpy(inputFrame_.data(), in, kFrame * sizeof(float));
    std::memcpy(dryHistory_.data() + dryIndex_ * kFrame, in, kFrame * sizeof(float));
    // The index now names the oldest slot: after writing slot 3 it is 0, whose frame is 3 x 480 =
    // 1440 samples old. History is kept on successful runs too, so it is already filled when a
    // failure comes.
    dryIndex_ = (dryIndex_ + 1) % kHistoryFrames;
    ready_ = session_->runBinding(bindings_[nextBinding_]);
    if (ready_) {
        failureCount_ = 0;
        std::memcpy(out, outputFrame_.data(), kFrame * sizeof(float));
        // Flipped only on success: after a failure the same binding runs again from the last good
        // state and overwrites its output set.
        nextBinding_ ^= 1u;
    } else {
        // The input of three frames earlier lines the dry signal up with the model's output.
        std::memcpy(out, dryHistory_.data() + dryIndex_ * kFrame, kFrame * sizeof(float));
        // Stops at the maximum, since wrapping to 0 would make isHealthy() true again.
        if (failureCount_ < std::numeric_limits<std::uint32_t>::max()) ++failureCount_;
    }
    return 0.0f;
}

void DFN3Backend::reset() {
    if (session_) resetState();
}

// Can be repeated, and init() starts with it. The session may live on through other owners, so its
// slots are given back before the pointer is dropped.
void DFN3Backend::release() {
    if (session_) {
        for (std::int32_t& binding : bindings_) {
            if (binding >= 0 && binding < static_cast<std::int32_t>(OnnxSession::kBindingSlots))
                session_->destroyBinding(binding);
        }
    }
    bindings_[0] = bindings_[1] = -1;
    session_.reset();
    nextBinding_ = 0;
    failureCount_ = 0;
    ready_ = false;
    hasTap_ = false;
}

// Copies values into the existing buffers, since replacing them would leave this backend's
// bindings pointing at the old memory. Null, another backend type and itself are refused.
bool DFN3Backend::copyStateFrom(NRBackend* other) {
    auto* source = dynamic_cast<DFN3Backend*>(other);
    if (!source || source == this || !session_ || !source->session_ || source->bindings_[0] < 0) return false;
    // Checked for all tensors before the first copy, so a refusal leaves this backend unchanged.
    for (std::size_t i = 0; i < kDfn3StateCount; ++i)
        if (stateA_[i].size() != source->stateA_[i].size()) return false;
    for (std::size_t i = 0; i < kDfn3StateCount; ++i) {
        std::copy(source->stateA_[i].begin(), source->stateA_[i].end(), stateA_[i].begin());
        std::copy(source->stateB_[i].begin(), source->stateB_[i].end(), stateB_[i].begin());
    }
    // Decides which of the two state sets is current, so it has to travel with them.
    nextBinding_ = source->nextBinding_;
    std::copy(source->dryHistory_.begin(), source->dryHistory_.end(), dryHistory_.begin());
    dryIndex_ = source->dryIndex_;
    failureCount_ = source->failureCount_;
    ready_ = source->ready_;
    return true;
}

}  // namespace kova
