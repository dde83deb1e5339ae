// The voice-changer effect as the chain sees it until its backends exist: it can be created
// by its type id (saved chains, "addPlugin") but is not offered in the type list, may report
// latency, and passes its input through.
#pragma once

#include "engine/effects/plugin_base.h"

namespace kova {

class VoiceChangerPlugin final : public PluginBase {
public:
    VoiceChangerPlugin() = default;

    const char* typeId() const override { return "voice_changer"; }
    const char* displayName() const override { return "KOVA Voice Changer"; }
    const char* category() const override { return "Voice"; }

    std::uint32_t numParameters() const override { return 0; }
    // No parameters yet: any index answers a blank record, never null.
    const PluginParam* parameter(std::uint32_t index) const override;
    PluginParam* parameter(std::uint32_t index) override;

    bool mayReportLatency() const override { return true; }

protected:
    bool preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) override;
    void processPlugin(AudioBlock& out, const AudioBlock& in) override;

private:
    PluginParam blank_;
};

}  // namespace kova
