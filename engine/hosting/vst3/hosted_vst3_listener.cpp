/*
 * Collects what a plug-in signals as bits in pending and wakes the engine, and handles registering
 * the listener with its instance. Plug-in callbacks pass the listener gate, which attach opens and
 * detach closes; the adapter's own raise skips it. Registration calls run guarded on the message
 * thread, and a fault there marks the listener unusable for good.
 */
#include "engine/hosting/vst3/hosted_vst3_listener.h"

#include "engine/hosting/vst3/vst3_guarded_calls.h"
#include "kova/platform/processes/memory.h"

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
    // The bits are stored before the notification, so an engine woken by it finds them.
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

bool Vst3ListenerLink::attach(juce::AudioPluginInstance* instance, Vst3RequestListener* listener) {
    if (instance == nullptr || listener == nullptr || !usable || attached) return true;
    openRequestGate(listener->listenerGate);
    // Set before the guarded call: after a fault the plug-in may already hold the listener, and
    // detach must still try to remove it.
    attached = true;
    if (guardedOnMessageThread([instance, listener] {
            injectVst3FaultAt(Vst3CallSite::AddListener);
            instance->addListener(listener);
        }))
        return true;
    usable = false;
    return false;
}

// Closes the gate even when nothing is attached. attached is cleared after a fault too, so removal
// is not tried twice.
bool Vst3ListenerLink::detach(juce::AudioPluginInstance* instance, Vst3RequestListener* listener) {
    if (listener != nullptr) closeRequestGate(listener->listenerGate);
    if (!attached || instance == nullptr || listener == nullptr) return true;
    const bool ok = guardedOnMessageThread([instance, listener] {
        injectVst3FaultAt(Vst3CallSite::RemoveListener);
        instance->removeListener(listener);
    });
    attached = false;
    if (!ok) usable = false;
    return ok;
}

void Vst3ListenerLink::closeForGood(Vst3RequestListener& listener) {
    closeRequestGate(listener.listenerGate);
    listener.closeNotifier();
}

void Vst3ListenerLink::keepAbandoned(const void* instance, const void* listener) {
    platform::KeepAbandoned(listener);
    platform::KeepAbandoned(instance);
}

}  // namespace kova
