#include "engine/hosting/vst3/hosted_vst3_listener.h"

namespace kova {

Vst3RequestListener::~Vst3RequestListener() {
    closeRequestGate(listenerGate);
    notifier.close();
}

void Vst3RequestListener::audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) {
    std::uint32_t bits = 0;
    if (details.latencyChanged) bits |= kVst3LatencyChanged;
    if (details.programChanged || details.nonParameterStateChanged) bits |= kVst3StateChanged;
    // parameterInfoChanged raises nothing: the bridge is built once.
    if (bits != 0) raiseFromPlugin(bits);
}

void Vst3RequestListener::raiseFromPlugin(std::uint32_t bits) {
    if (!enterRequestGate(listenerGate)) return;
    pending.fetch_or(bits, std::memory_order_acq_rel);
    notifier.notify(1);
    leaveRequestGate(listenerGate);
}

void Vst3RequestListener::raise(std::uint32_t bits) {
    pending.fetch_or(bits, std::memory_order_acq_rel);
    notifier.notify(1);
}

void Vst3RequestListener::installNotifier(void* context, PluginRequestNotify callback) {
    if (notifier.install(context, callback) && pending.load(std::memory_order_acquire) != 0) notifier.notify(1);
}

}  // namespace kova
