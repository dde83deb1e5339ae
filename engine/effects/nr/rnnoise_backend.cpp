/*
 * Wraps RNNoise's C API as a noise-reduction backend working on 480-sample frames. init builds a
 * denoiser state, on a custom model if one loads, and process runs each frame through it. State
 * and model are kept together in handle_; a null state means not ready, and process then copies
 * its input through.
 */
#include "engine/effects/nr/rnnoise_backend.h"

#include <rnnoise.h>

#include <cstdlib>
#include <cstring>

#include <string>

#include "engine/process/engine_log.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"
#include "kova/platform/world.h"

namespace kova {

RNNoiseBackend::~RNNoiseBackend() { release(); }

NRBackendInfo RNNoiseBackend::info() const {
    NRBackendInfo info;
    auto frame = static_cast<std::uint32_t>(frameSize());
    info.name = "RNNoise";
    info.sampleRate = 48000;
    info.frameSize = frame;
    info.latencyMs = 3.0f * static_cast<float>(frame) / 48.0f;
    info.latencySamples = 2 * frame;
    return info;
}

bool RNNoiseBackend::init(const char* modelPath) {
    release();
    frameSize_ = 480;
    RNNModel* model = nullptr;
    if (modelPath && modelPath[0]) {
        // The open only probes that the file can be read; RNNoise opens it itself, by the host
        // path.
        platform::HANDLE file = platform::CreateFileW(platform::widen(modelPath).c_str(), platform::GENERIC_READ,
                                                      platform::FILE_SHARE_READ, nullptr, platform::OPEN_EXISTING,
                                                      platform::FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != platform::INVALID_HANDLE_VALUE) {
            platform::CloseHandle(file);
            std::string host;
            if (platform::mapWindowsPath(platform::widen(modelPath), host))
                model = rnnoise_model_from_filename(host.c_str());
        }
        if (!model) logWide(u"[RNNoise] Custom model '%hs' failed to load - using built-in default\n", modelPath);
    }
    DenoiseState* state = rnnoise_create(model);
    if (!state) {
        // handle_ does not own the model yet, so it has to be freed here.
        if (model) rnnoise_model_free(model);
        logWide(u"[RNNoise] Failed to create denoiser state\n");
        return false;
    }
    handle_.state = state;
    handle_.model = model;
    logWide(u"[RNNoise] Initialized: frame_size=%d\n", 480);
    return true;
}

float RNNoiseBackend::process(const float* in, float* out) {
    if (!handle_.state) {
        // memmove, because in and out may be the same buffer.
        std::memmove(out, in, static_cast<std::size_t>(frameSize()) * sizeof(float));
        return 0.0f;
    }
    float frame[480];
    // RNNoise expects floats in the 16-bit range, so 0.5 goes in as 16383.5; the factor after the
    // call is about 1 / 32767 and undoes this.
    for (int i = 0; i < 480; ++i) frame[i] = in[i] * 32767.0f;
    float vad = rnnoise_process_frame(handle_.state, frame, frame);
    for (int i = 0; i < 480; ++i) out[i] = frame[i] * 3.051851e-5f;
    return vad;
}

void RNNoiseBackend::reset() {
    if (!handle_.state) return;
    rnnoise_destroy(handle_.state);
    // The model stays loaded and the fresh state is set up on it. If allocation or rnnoise_init
    // fails, both pointers end up null and isReady turns false.
    handle_.state = static_cast<DenoiseState*>(std::malloc(static_cast<std::size_t>(rnnoise_get_size())));
    if (handle_.state && rnnoise_init(handle_.state, handle_.model) == 0) return;
    std::free(handle_.state);
    handle_.state = nullptr;
    if (handle_.model) rnnoise_model_free(handle_.model);
    handle_.model = nullptr;
}

void RNNoiseBackend::release() {
    // The state goes first, as it may still refer to the model.
    if (handle_.state) rnnoise_destroy(handle_.state);
    if (handle_.model) rnnoise_model_free(handle_.model);
    handle_ = Handle{};
}

bool RNNoiseBackend::copyStateFrom(NRBackend* other) {
    auto* source = dynamic_cast<RNNoiseBackend*>(other);
    // Model pointers are compared, not contents: two backends that each loaded the same custom
    // file are refused, while two on the built-in model, both null, match.
    if (!source || source == this || !handle_.state || !source->handle_.state ||
        handle_.model != source->handle_.model)
        return false;
    std::memcpy(handle_.state, source->handle_.state, static_cast<std::size_t>(rnnoise_get_size()));
    return true;
}

}  // namespace kova
