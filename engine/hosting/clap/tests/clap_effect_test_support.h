// Runs blocks through a hosted CLAP effect as a cable's chain does.
#pragma once

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects/plugin_base.h"
#include "engine/hosting/hosts/juce_host.h"

namespace kova::test {

inline std::unique_ptr<PluginBase> makeClapEffect(const std::string& path, std::string* error = nullptr,
                                                  const std::string& classUid = "") {
    return createClapEffect(path, classUid, error);
}

struct EffectRun {
    std::vector<float> in;
    std::vector<float> out;
    std::uint32_t frames = 0;
};

// One block of `frames` stereo frames of a constant `level` in, the output back.
inline EffectRun runBlock(PluginBase& effect, std::uint32_t frames, std::uint32_t channels = 2, float level = 0.5f,
                          std::uint32_t outCapacity = 0) {
    EffectRun r;
    r.in.assign(static_cast<std::size_t>(frames) * channels, level);
    const std::uint32_t capacity = outCapacity != 0 ? outCapacity : frames;
    r.out.assign(static_cast<std::size_t>(capacity) * channels, -9.0f);
    AudioBlock in{r.in.data(), frames, channels, 48000};
    AudioBlock out{r.out.data(), capacity, channels, 48000};
    effect.process(out, &in, 1);
    r.frames = out.frames;
    return r;
}

inline float firstSample(const EffectRun& r) { return r.out.empty() ? NAN : r.out[0]; }

}  // namespace kova::test
