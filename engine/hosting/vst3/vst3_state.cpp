/*
 * Copies a plug-in's state into a byte vector through one guarded message-thread call, checking
 * the size before the copy.
 */
#include "engine/hosting/vst3/vst3_state.h"

#include <new>

#include "engine/hosting/vst3/vst3_guarded_calls.h"

namespace kova {

bool readVst3State(juce::AudioPluginInstance& instance, std::vector<std::uint8_t>& out) {
    // Cleared first, so the early returns leave no bytes from an earlier read.
    out.clear();
    juce::MemoryBlock block;
    if (!guardedOnMessageThread([&] { instance.getStateInformation(block); })) return false;
    const std::size_t size = block.getSize();
    if (size < 1 || size > (std::size_t{1} << 30)) return false;
    try {
        const auto* bytes = static_cast<const std::uint8_t*>(block.getData());
        out.assign(bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace kova
