// The process-wide owner of JUCE's message thread: plug-in and editor code runs there, and
// every other thread reaches it through synchronous hops. The engine has no GUI main thread,
// so the host runs JUCE's dispatch loop on a thread of its own with the VST3 format.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects/plugin_base.h"
#include "engine/hosting/instruments/instrument.h"
#include "engine/hosting/scan/vst3_class_uid.h"

namespace kova {

struct JuceHostState;

class JuceHost {
public:
    static JuceHost& instance();

    // Starts the message thread and polls its readiness up to 5000 times, 1 ms apart.
    // While starting, a second call answers false at once; on a ready host, true.
    bool start();
    // Ends the message thread after the work queued before the stop; harmless when stopped.
    // Work posted once the stop has begun is refused, so no caller waits for ever.
    void stop();
    bool isReady() const;

    // Runs `fn` on the message thread and waits, logging every 2 s that it still waits.
    // Inline when called on the message thread or when the host is not ready. Rethrows what
    // `fn` threw; std::runtime_error when the message thread did not take the work.
    void callOnMessageThread(const std::function<void()>& fn);

    // Every class of a VST3 module; empty on any failure. `path` may be a drive path.
    // `listingFaulted`, when given, tells whether the module faulted while listing its classes.
    std::vector<HostedPluginDesc> describeVst3(const std::string& path, bool* listingFaulted = nullptr);
    // A hosted VST3 effect or instrument, created on the message thread; null with `error`
    // set on failure (a success leaves `error` alone). `blockSize` is not used.
    std::unique_ptr<PluginBase> instantiateVst3(const std::string& path, const std::string& classUid,
                                                double sampleRate, int blockSize, std::string* error);
    std::unique_ptr<instruments::IInstrument> instantiateVst3Instrument(const std::string& path,
                                                                        const std::string& classUid,
                                                                        double sampleRate, int blockSize,
                                                                        int channels, std::string* error);

    ~JuceHost();
    JuceHost(const JuceHost&) = delete;
    JuceHost& operator=(const JuceHost&) = delete;

    using State = JuceHostState;

private:
    JuceHost();
    std::unique_ptr<State> state_;
};

// Hosted CLAP effect (created and initialised, not yet activated) and instrument (prepared
// and activated for `sampleRate` and `channels`, 4096 frames), from the engine's own CLAP
// host; null with `error` set on failure.
std::unique_ptr<PluginBase> createClapEffect(const std::string& modulePath, const std::string& classUid,
                                             std::string* error);
std::unique_ptr<instruments::IInstrument> createClapInstrument(const std::string& modulePath,
                                                               const std::string& classUid, double sampleRate,
                                                               int channels, std::string* error);

}  // namespace kova
