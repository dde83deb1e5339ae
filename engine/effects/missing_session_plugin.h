// Placeholder for a saved effect that cannot be created (unknown type, missing or failing
// hosted plug-in). It keeps the saved identity, module and parameter values so that the
// chain, its JSON and the saved session round-trip unchanged; it is failed and silent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/effects/plugin_base.h"
#include "engine/effects/session_manifest_plugin.h"

namespace kova {

class MissingSessionPlugin final : public PluginBase {
public:
    static constexpr float kParamLimit = 1e9f;

    explicit MissingSessionPlugin(const SessionManifestPlugin& saved);

    const char* typeId() const override { return typeId_.c_str(); }
    const char* displayName() const override { return "Unavailable plugin"; }
    const char* category() const override { return "Unavailable"; }
    const char* format() const override { return format_.c_str(); }
    const char* path() const override { return path_.c_str(); }

    bool hasStateBlob() const override { return false; }
    bool getState(std::vector<std::uint8_t>& out) const override;

    std::uint32_t numParameters() const override;
    const PluginParam* parameter(std::uint32_t index) const override;
    PluginParam* parameter(std::uint32_t index) override;

    std::int32_t latencySamples() const override { return 0; }
    bool isFailed() const override { return true; }

protected:
    bool preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) override;
    void processPlugin(AudioBlock& out, const AudioBlock& in) override;

private:
    std::string typeId_;
    std::string format_;
    std::string path_;
    std::vector<std::string> paramIds_;  // filled once; every record's id and name point here
    std::vector<PluginParam> params_;
};

// A placeholder for a chain entry that could not be created. The identity falls back to the
// path; null when both are empty.
std::unique_ptr<PluginBase> makeMissingSessionPlugin(const std::string& format, const std::string& path,
                                                     const std::string& identity,
                                                     const std::vector<SessionManifestParam>& params);

}  // namespace kova
