// Stand-in for the JUCE message thread host until the real one lands: a real message thread
// with a queue of posted work, so that everything that must run on "the message thread"
// (plug-in instantiation, editors, notifier changes) does, and callers wait for it. Hosted
// VST3 classes come from the fake plug-in registry (fake_plugins.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/effects/plugin_base.h"
#include "engine/hosting/instrument.h"

namespace kova {

class JuceHost {
public:
    static JuceHost& instance();

    // Starts the message thread and polls its readiness up to 5000 times, 1 ms apart.
    // While starting, a second call answers false at once; on a ready host, true.
    bool start();
    // Ends the message thread after the work queued before the stop; harmless when stopped.
    void stop();
    bool isReady() const;
    // The message thread exists (starting, ready or ending).
    bool isRunning() const;
    bool isMessageThread() const;

    // Runs `fn` on the message thread and waits, logging every 2 s that it still waits.
    // Inline when called on the message thread or when the host is not ready. Rethrows what
    // `fn` threw.
    void callOnMessageThread(const std::function<void()>& fn);

    // A hosted VST3 effect or instrument, created on the message thread; null with `error`
    // set on failure. `blockSize` is not used.
    std::unique_ptr<PluginBase> instantiateVst3(const std::string& modulePath, const std::string& classUid,
                                                double sampleRate, int blockSize, std::string* error);
    std::unique_ptr<instruments::IInstrument> instantiateVst3Instrument(const std::string& modulePath,
                                                                        const std::string& classUid,
                                                                        double sampleRate, int blockSize,
                                                                        int channels, std::string* error);

    // The next message thread fails its initialisation (as a JUCE start-up that throws).
    void failNextStartForTesting();

    ~JuceHost();
    JuceHost(const JuceHost&) = delete;
    JuceHost& operator=(const JuceHost&) = delete;

private:
    JuceHost();
    // Posts `fn` and waits for it; false when the message thread no longer takes work.
    bool postAndWait(const std::function<void()>& fn, bool logWhileBlocked);
    struct State;
    std::unique_ptr<State> state_;
};

// Hosted CLAP effect and instrument (from the fake plug-in registry). The instrument comes
// back prepared for `sampleRate` and `channels` (4096 frames).
std::unique_ptr<PluginBase> createClapEffect(const std::string& modulePath, const std::string& classUid,
                                             std::string* error);
std::unique_ptr<instruments::IInstrument> createClapInstrument(const std::string& modulePath,
                                                               const std::string& classUid, double sampleRate,
                                                               int channels, std::string* error);

}  // namespace kova
