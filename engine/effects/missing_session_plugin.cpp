/*
 * Stands in a chain for an effect that could not be built. The factory function packs the saved
 * fields into one manifest entry, and the constructor copies identity, format, path and parameters
 * out of it. After that the parameter table keeps its size, and processing writes silence whatever
 * the input holds. The records point into strings owned by the same object, so the id list must
 * stay unchanged as long as they are in use.
 */
#include "engine/effects/missing_session_plugin.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kova {

MissingSessionPlugin::MissingSessionPlugin(const SessionManifestPlugin& saved)
    : typeId_(saved.identity), format_(saved.format), path_(saved.path) {
    // All ids exist before any record points into them, so no later growth can move them.
    paramIds_.reserve(saved.params.size());
    for (const SessionManifestParam& p : saved.params) paramIds_.push_back(p.id);
    params_.reserve(saved.params.size());
    for (std::size_t i = 0; i < saved.params.size(); ++i) {
        const float v = saved.params[i].value;
        // The saved id serves as both id and name. The range is very wide so that ordinary saved
        // values fit unclipped.
        PluginParam record(paramIds_[i].c_str(), paramIds_[i].c_str(), -kParamLimit, kParamLimit, v);
        // A non-finite saved value is kept as it is, so it saves back unchanged.
        if (std::isfinite(v)) record.value = std::clamp(v, -kParamLimit, kParamLimit);
        params_.push_back(record);
    }
}

bool MissingSessionPlugin::getState(std::vector<std::uint8_t>& out) const {
    // There is no blob to hand back, so the caller gets an empty vector and success.
    out.clear();
    return true;
}

std::uint32_t MissingSessionPlugin::numParameters() const { return static_cast<std::uint32_t>(params_.size()); }

const PluginParam* MissingSessionPlugin::parameter(std::uint32_t index) const {
    return index < params_.size() ? &params_[index] : nullptr;
}

PluginParam* MissingSessionPlugin::parameter(std::uint32_t index) {
    return index < params_.size() ? &params_[index] : nullptr;
}

bool MissingSessionPlugin::preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) {
    (void)maxFrames;
    (void)channelCount;
    (void)rate;
    return true;
}

void MissingSessionPlugin::processPlugin(AudioBlock& out, const AudioBlock& in) {
    // The shorter length wins, and the frame count is set even when the output pointer is null.
    out.frames = std::min(in.frames, out.frames);
    if (out.data != nullptr) {
        std::memset(out.data, 0, sizeof(float) * static_cast<std::size_t>(out.frames) * out.channels);
    }
}

std::unique_ptr<PluginBase> makeMissingSessionPlugin(const std::string& format, const std::string& path,
                                                     const std::string& identity,
                                                     const std::vector<SessionManifestParam>& params) {
    SessionManifestPlugin saved;
    saved.identity = identity.empty() ? path : identity;
    if (saved.identity.empty()) return nullptr;
    saved.format = format;
    saved.path = path;
    saved.params = params;
    return std::make_unique<MissingSessionPlugin>(saved);
}

}  // namespace kova
