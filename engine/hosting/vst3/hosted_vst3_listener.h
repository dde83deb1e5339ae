// The listener a hosted VST3 effect or instrument registers with its plug-in. It turns what
// the plug-in signals on any thread of its choosing into pending request bits and wakes the
// engine through its notifier slot. Plug-in callbacks are admitted by the listener gate, so
// closing it waits out every callback in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/hosting/hosts/request_notifier_slot.h"

namespace kova {

// Request bits of the hosted VST3 objects, serviced later off the audio thread.
enum Vst3RequestBit : std::uint32_t {
    kVst3LatencyChanged = 1,     // the plug-in reported a latency change
    kVst3LatencyLostToFault = 2, // a processing fault dropped a reported latency to 0
    kVst3StateChanged = 4,       // program or state changed outside the parameters
    kVst3ParameterPush = 8,      // an engine-side value waits to be handed to the plug-in
    kVst3ParameterPull = 16,     // the plug-in changed a parameter itself
};

class Vst3RequestListener : public juce::AudioProcessorListener {
public:
    ~Vst3RequestListener() override;

    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override;

    // A plug-in callback: admitted only while the listener gate is open.
    void raiseFromPlugin(std::uint32_t bits);
    // The adapter's own requests (render thread, service): not gated by the listener gate.
    void raise(std::uint32_t bits);
    // Replaces the engine's callback; a new callback is called once at once when bits are
    // already pending. Null leaves the slot closed.
    void installNotifier(void* context, PluginRequestNotify callback);
    void closeNotifier() { notifier.close(); }

    RequestNotifierSlot notifier;
    std::atomic<std::uint32_t> pending{0};
    std::atomic<std::int32_t> listenerGate{kRequestGateClosedBit};
};

class HostedVst3LatencyListener final : public Vst3RequestListener {
public:
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {
        raiseFromPlugin(kVst3ParameterPull);
    }
};

// The instrument has no parameter bridge: plug-in parameter changes raise nothing.
class HostedVst3InstrumentLatencyListener final : public Vst3RequestListener {};

// The listener's registration with its instance, shared by the hosted effect and instrument.
// `usable` goes false for good when a registration call faulted; `attached` says whether the
// instance holds the listener.
struct Vst3ListenerLink {
    bool& usable;
    bool& attached;

    // Registers the listener on the message thread inside the fault guard, unless it is
    // already registered or unusable. False when that call faulted.
    bool attach(juce::AudioPluginInstance* instance, Vst3RequestListener* listener);
    // Closes the listener's gate and unregisters it. False when that call faulted.
    bool detach(juce::AudioPluginInstance* instance, Vst3RequestListener* listener);
    // After a fault: the listener is told nothing more, and it and the instance stay alive,
    // undestroyed, since the plug-in may still hold either.
    template <class Listener>
    void abandon(std::unique_ptr<juce::AudioPluginInstance>& instance, std::unique_ptr<Listener>& listener) {
        attached = false;
        usable = false;
        if (listener) closeForGood(*listener);
        keepAbandoned(instance.get(), listener.get());
        (void)listener.release();
        (void)instance.release();
    }

private:
    static void closeForGood(Vst3RequestListener& listener);
    static void keepAbandoned(const void* instance, const void* listener);
};

}  // namespace kova
