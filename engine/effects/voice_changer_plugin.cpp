/*
 * Passes audio through unchanged: preparing has nothing to set up, and both parameter lookups
 * share one blank record.
 */
#include "engine/effects/voice_changer_plugin.h"

#include <cstring>

namespace kova {

const PluginParam* VoiceChangerPlugin::parameter(std::uint32_t index) const {
    (void)index;
    return &blank_;
}

PluginParam* VoiceChangerPlugin::parameter(std::uint32_t index) {
    (void)index;
    return &blank_;
}

bool VoiceChangerPlugin::preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) {
    (void)maxFrames;
    (void)channelCount;
    (void)rate;
    return true;
}

void VoiceChangerPlugin::processPlugin(AudioBlock& out, const AudioBlock& in) {
    // The same buffer on both sides already holds the result; a null on either side leaves the
    // output untouched.
    if (out.data == nullptr || in.data == nullptr || out.data == in.data) return;
    std::memmove(out.data, in.data, sizeof(float) * static_cast<std::size_t>(out.frames) * out.channels);
}

}  // namespace kova
