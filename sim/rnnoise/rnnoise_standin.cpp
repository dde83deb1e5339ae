// A Wiener-style spectral denoiser behind RNNoise's API: 960-sample sine windows hopped by
// 480 (zero-padded to a 1024-point FFT), a running per-bin noise estimate, decision-directed
// gains with a -20 dB floor, and the frame's SNR as the voice probability. The output is
// delayed by 960 samples: one hop of overlap-add plus one frame of delay line.
#include "rnnoise.h"
#include "rnnoise_standin.h"

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>

#define KOVA_RNNOISE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kFrame = 480;
constexpr int kWindow = 960;
constexpr int kFft = 1024;
constexpr int kBins = kFft / 2 + 1;
constexpr float kGainFloor = 0.1f;
constexpr int kStartupFrames = 20;

struct Tables {
    float window[kWindow];
    std::complex<float> twiddle[kFft / 2];
    int reversed[kFft];
    Tables() {
        const double pi = 3.14159265358979323846;
        for (int n = 0; n < kWindow; ++n) window[n] = static_cast<float>(std::sin(pi * (n + 0.5) / kWindow));
        for (int k = 0; k < kFft / 2; ++k)
            twiddle[k] = std::complex<float>(static_cast<float>(std::cos(-2 * pi * k / kFft)),
                                             static_cast<float>(std::sin(-2 * pi * k / kFft)));
        for (int i = 0; i < kFft; ++i) {
            int r = 0;
            for (int b = 0; b < 10; ++b)
                if (i & (1 << b)) r |= 1 << (9 - b);
            reversed[i] = r;
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// In-place radix-2 FFT; `inverse` conjugates the twiddles (no 1/N scaling).
void fft(std::complex<float>* data, bool inverse) {
    const Tables& t = tables();
    for (int i = 0; i < kFft; ++i)
        if (i < t.reversed[i]) std::swap(data[i], data[t.reversed[i]]);
    for (int len = 2; len <= kFft; len <<= 1) {
        int step = kFft / len;
        for (int start = 0; start < kFft; start += len) {
            for (int k = 0; k < len / 2; ++k) {
                std::complex<float> w = t.twiddle[k * step];
                if (inverse) w = std::conj(w);
                std::complex<float> a = data[start + k];
                std::complex<float> b = data[start + k + len / 2] * w;
                data[start + k] = a + b;
                data[start + k + len / 2] = a - b;
            }
        }
    }
}

std::atomic<int> gFailCreates{0};
std::atomic<int> gFailInits{0};

bool takeFailure(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0)
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

}  // namespace

// Everything inline, so a state is copied with one block copy and re-initialised in place.
struct DenoiseState {
    RNNModel* model;
    float history[kFrame];   // the previous input frame
    float overlap[kFrame];   // second half of the last synthesis
    float delay[kFrame];     // the frame of delay line after the overlap-add
    float noise[kBins];
    float lastGain[kBins];
    float lastPosterior[kBins];
    int frames;
};

KOVA_RNNOISE_EXPORT int rnnoise_get_size(void) { return static_cast<int>(sizeof(DenoiseState)); }
KOVA_RNNOISE_EXPORT int rnnoise_get_frame_size(void) { return kFrame; }

KOVA_RNNOISE_EXPORT int rnnoise_init(DenoiseState* st, RNNModel* model) {
    if (!st || takeFailure(gFailInits)) return -1;
    std::memset(st, 0, sizeof *st);
    st->model = model;
    for (float& g : st->lastGain) g = 1.0f;
    return 0;
}

KOVA_RNNOISE_EXPORT DenoiseState* rnnoise_create(RNNModel* model) {
    if (takeFailure(gFailCreates)) return nullptr;
    auto* st = static_cast<DenoiseState*>(std::malloc(sizeof(DenoiseState)));
    if (!st) return nullptr;
    if (rnnoise_init(st, model) != 0) {
        std::free(st);
        return nullptr;
    }
    return st;
}

KOVA_RNNOISE_EXPORT void rnnoise_destroy(DenoiseState* st) { std::free(st); }

KOVA_RNNOISE_EXPORT float rnnoise_process_frame(DenoiseState* st, float* out, const float* in) {
    const Tables& t = tables();
    std::complex<float> spectrum[kFft];
    for (int n = 0; n < kFrame; ++n) {
        spectrum[n] = st->history[n] * t.window[n];
        spectrum[n + kFrame] = in[n] * t.window[n + kFrame];
    }
    for (int n = kWindow; n < kFft; ++n) spectrum[n] = 0.0f;
    std::memcpy(st->history, in, sizeof st->history);
    fft(spectrum, false);

    // Noise: the mean of the first frames, then followed where a bin looks like noise.
    ++st->frames;
    float speech = 0.0f, noise = 0.0f;
    for (int k = 0; k < kBins; ++k) {
        float power = std::norm(spectrum[k]) + 1e-3f;
        float& estimate = st->noise[k];
        if (st->frames <= kStartupFrames) {
            estimate += (power - estimate) / static_cast<float>(st->frames);
        } else {
            float rate = power < 2.0f * estimate ? 0.05f : 0.0005f;
            estimate += rate * (power - estimate);
        }
        float posterior = power / estimate;
        float prior = 0.98f * st->lastGain[k] * st->lastGain[k] * st->lastPosterior[k] +
                      0.02f * std::fmax(posterior - 1.0f, 0.0f);
        float gain = std::fmax(prior / (1.0f + prior), kGainFloor);
        if (st->frames <= kStartupFrames) gain = std::fmax(gain, 1.0f - static_cast<float>(st->frames) / kStartupFrames * (1.0f - kGainFloor));
        st->lastGain[k] = gain;
        st->lastPosterior[k] = posterior;
        spectrum[k] *= gain;
        if (k > 0 && k < kFft / 2) spectrum[kFft - k] = std::conj(spectrum[k]);
        // 300 Hz to 4 kHz carries the voice.
        if (k >= 6 && k <= 85) {
            speech += power;
            noise += estimate;
        }
    }
    fft(spectrum, true);

    float synthesis[kWindow];
    for (int n = 0; n < kWindow; ++n) synthesis[n] = spectrum[n].real() / kFft * t.window[n];
    for (int n = 0; n < kFrame; ++n) {
        float sample = st->overlap[n] + synthesis[n];
        st->overlap[n] = synthesis[n + kFrame];
        out[n] = st->delay[n];
        st->delay[n] = sample;
    }
    if (st->frames <= kStartupFrames || noise <= 0.0f) return 0.0f;
    float snrDb = 10.0f * std::log10(speech / noise);
    // The noise estimate sits a few dB under the mean power (it rises slowly), so noise
    // alone reads about 5 dB.
    return std::fmin(std::fmax((snrDb - 6.0f) / 6.0f, 0.0f), 1.0f);
}

// The stand-in has only its built-in model: weights files are refused.
KOVA_RNNOISE_EXPORT RNNModel* rnnoise_model_from_filename(const char*) { return nullptr; }
KOVA_RNNOISE_EXPORT void rnnoise_model_free(RNNModel*) {}

KOVA_RNNOISE_EXPORT void rnnoise_standin_fail_next(int creates, int inits) {
    gFailCreates.store(creates);
    gFailInits.store(inits);
}
