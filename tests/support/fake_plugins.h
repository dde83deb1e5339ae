// Stand-in hosted VST3 plug-ins for tests: a registry of fake plug-in classes (module path,
// class id) that tests fill, and the fake effect and instrument made from it. The first
// registration installs the registry as the engine's plug-in source, so VST3 requests for
// a registered module path reach it. Lookups fail with the texts JUCE's host uses. Hosted
// CLAP plug-ins in tests are the real CLAP test modules (tests/support/test_clap_module.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/effects/plugin_base.h"
#include "engine/hosting/instruments/instrument.h"

namespace kova {

struct FakePluginClass {
    std::string format;      // "vst3": only VST3 classes are served
    std::string modulePath;  // compared without regard to ASCII case and separator kind
    std::string classUid;    // the class identity the engine stores
    std::string name;
    bool isInstrument = false;
    std::int32_t latency = 0;
    bool failsPrepare = false;         // reports itself failed once prepared
    std::string creationFailure;       // non-empty: creating the class fails with this text
    std::vector<std::uint8_t> state;   // initial state blob
    // Optional factories replacing the default fakes (for tests that need their own kind).
    std::function<std::unique_ptr<PluginBase>()> makeEffect;
    std::function<std::unique_ptr<instruments::IInstrument>()> makeInstrument;
};

void registerFakePluginClass(FakePluginClass pluginClass);
void clearFakePluginClasses();
// Whether any fake VST3 class sits in the module (a VST3 request for another module goes to
// JUCE).
bool fakePluginModuleRegistered(const std::string& modulePath);

// Creates the class from the registry; null with the error text set when none fits.
std::unique_ptr<PluginBase> createFakeEffect(const std::string& modulePath, const std::string& classUid,
                                             std::string* error);
std::unique_ptr<instruments::IInstrument> createFakeInstrument(const std::string& modulePath,
                                                               const std::string& classUid, std::string* error);

// A hosted effect that passes its input through and keeps an opaque state blob.
class FakeHostedEffect final : public PluginBase {
public:
    explicit FakeHostedEffect(const FakePluginClass& pluginClass);

    const char* typeId() const override { return classUid_.c_str(); }
    const char* displayName() const override { return name_.c_str(); }
    const char* category() const override { return "External"; }
    const char* format() const override { return format_.c_str(); }
    const char* path() const override { return path_.c_str(); }

    bool hasStateBlob() const override { return !failed_.load(); }
    bool getState(std::vector<std::uint8_t>& out) const override;
    bool setState(const std::uint8_t* data, std::size_t size) override;

    std::uint32_t numParameters() const override { return 0; }
    const PluginParam* parameter(std::uint32_t index) const override;
    PluginParam* parameter(std::uint32_t index) override;

    std::int32_t latencySamples() const override { return latency_.load(); }
    bool leavesGraphWhenDisabled() const override { return true; }
    bool isFailed() const override { return failed_.load(); }

    void setRequestNotifier(void* context, PluginRequestNotify notify) override;
    std::uint32_t pendingRequests() const override { return pending_.load(); }
    std::uint32_t serviceNonRealtimeRequests(bool audioParked) override;

    // Test controls: raise request bits as the plug-in's own thread would, and say what the
    // next service reports.
    void raiseRequests(std::uint32_t bits);
    void setServiceResult(std::uint32_t bits) { serviceResult_.store(bits); }
    void setLatency(std::int32_t samples) { latency_.store(samples); }

protected:
    bool preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) override;
    void processPlugin(AudioBlock& out, const AudioBlock& in) override;

private:
    std::string format_;
    std::string path_;
    std::string classUid_;
    std::string name_;
    bool failsPrepare_ = false;
    std::atomic<bool> failed_{false};
    std::atomic<std::int32_t> latency_{0};
    mutable std::mutex stateMutex_;
    std::vector<std::uint8_t> state_;
    std::mutex notifierMutex_;
    void* notifyContext_ = nullptr;
    PluginRequestNotify notify_ = nullptr;
    std::atomic<std::uint32_t> pending_{0};
    std::atomic<std::uint32_t> serviceResult_{0};
};

// A hosted instrument that renders silence and keeps an opaque state blob.
class FakeHostedInstrument final : public instruments::IInstrument {
public:
    explicit FakeHostedInstrument(const FakePluginClass& pluginClass);

    bool hasStateBlob() const override { return true; }
    bool getState(std::vector<std::uint8_t>& out) const override;
    bool setState(const std::uint8_t* data, std::size_t size) override;

    void prepare(std::uint32_t sampleRate, std::uint32_t channels, std::uint32_t maxBlockFrames) override;
    void reset() override { resetCount.fetch_add(1); }
    void render(float* out, std::uint32_t frames, const BlockMidiEvent* events, std::uint32_t numEvents) override;

    const char* name() const override { return name_.c_str(); }
    const char* typeId() const override { return classUid_.c_str(); }
    std::int32_t latencySamples() const override { return latency_.load(); }
    bool isFailed() const override { return failed_.load(); }

    void setRequestNotifier(void* context, PluginRequestNotify notify) override;
    std::uint32_t pendingRequests() const override { return pending_.load(); }
    std::uint32_t serviceNonRealtimeRequests(bool audioParked) override;

    void raiseRequests(std::uint32_t bits);
    void setServiceResult(std::uint32_t bits) { serviceResult_.store(bits); }
    void setLatency(std::int32_t samples) { latency_.store(samples); }

    std::atomic<std::uint32_t> prepareCount{0};
    std::atomic<std::uint32_t> resetCount{0};
    std::atomic<std::uint32_t> eventsRendered{0};
    std::uint32_t preparedChannels = 0;

private:
    std::string classUid_;
    std::string name_;
    bool failsPrepare_ = false;
    std::atomic<bool> failed_{false};
    std::atomic<std::int32_t> latency_{0};
    mutable std::mutex stateMutex_;
    std::vector<std::uint8_t> state_;
    std::mutex notifierMutex_;
    void* notifyContext_ = nullptr;
    PluginRequestNotify notify_ = nullptr;
    std::atomic<std::uint32_t> pending_{0};
    std::atomic<std::uint32_t> serviceResult_{0};
};

}  // namespace kova
