// Generated signals and per-sample traces for the dynamics effects' timeline tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/effects/dsp/tests/measured_response.h"
#include "engine/effects/plugin_base.h"

namespace kova::test {

inline float dbToAmplitude(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

inline double amplitudeToDb(double a) { return 20.0 * std::log10(a); }

// A mono tone at `db` dBFS peak.
inline std::vector<float> toneDb(std::size_t frames, double freq, double db, double rate = 48000.0) {
    return sineWave(frames, freq, rate, dbToAmplitude(db));
}

// The segments one after the other.
inline std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> s;
    for (const std::vector<float>& p : parts) s.insert(s.end(), p.begin(), p.end());
    return s;
}

// Interleaves equally long mono channels.
inline std::vector<float> interleave(std::initializer_list<std::vector<float>> channels) {
    const std::size_t n = channels.begin()->size();
    std::vector<float> s(n * channels.size());
    std::size_t c = 0;
    for (const std::vector<float>& ch : channels) {
        for (std::size_t i = 0; i < n; ++i) s[i * channels.size() + c] = ch[i];
        ++c;
    }
    return s;
}

// Runs `input` (interleaved, `channels` wide) one frame per block and records probe(effect)
// after every frame: a per-sample trace of internal state the effect exposes.
template <class Effect, class Probe>
auto traceEachFrame(Effect& effect, const std::vector<float>& input, std::uint32_t channels, Probe&& probe,
                    std::vector<float>* output = nullptr) {
    using Value = decltype(probe(effect));
    std::vector<Value> trace;
    const std::size_t frames = input.size() / channels;
    trace.reserve(frames);
    if (output != nullptr) output->assign(input.size(), 0.0f);
    std::vector<float> scratch(channels);
    for (std::size_t f = 0; f < frames; ++f) {
        AudioBlock in{const_cast<float*>(input.data() + f * channels), 1, channels, 48000};
        AudioBlock out{output != nullptr ? output->data() + f * channels : scratch.data(), 1, channels, 48000};
        effect.process(out, &in, 1);
        trace.push_back(probe(effect));
    }
    return trace;
}

}  // namespace kova::test
