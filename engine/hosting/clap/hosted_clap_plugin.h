// A CLAP effect in a cable's chain. Main-thread calls run on the JUCE message thread, the
// audio thread only starts, processes and stops the plug-in, and every plug-in call is
// guarded: a fault fails the effect (audio passes through), and a fault that leaves the
// instance in an unknown state (unsafe) abandons it at destruction with its module kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/effects/plugin_base.h"
#include "engine/hosting/clap/clap_instance.h"
#include "engine/hosting/clap/clap_param_bridge.h"

namespace kova {

class HostedClapPlugin final : public PluginBase {
public:
    using ParamAdapter = clap::ParamAdapter;

    HostedClapPlugin(platform::HMODULE module, const clap_plugin_entry* entry, std::string typeId, std::string path,
                     std::string displayName);
    ~HostedClapPlugin() override;

    bool createInstance(const clap_plugin_factory* factory, const char* pluginId);

    const char* typeId() const override { return typeId_.c_str(); }
    const char* displayName() const override { return displayName_.c_str(); }
    const char* category() const override { return "External"; }
    const char* format() const override { return "clap"; }
    const char* path() const override { return path_.c_str(); }
    bool hasStateBlob() const override { return core_.stateExt != nullptr; }
    bool getState(std::vector<std::uint8_t>& out) const override;
    bool setState(const std::uint8_t* data, std::size_t size) override;
    std::uint32_t numParameters() const override { return bridge_.size(); }
    const PluginParam* parameter(std::uint32_t index) const override;
    PluginParam* parameter(std::uint32_t index) override;
    std::int32_t latencySamples() const override { return static_cast<std::int32_t>(latency_.load()); }
    bool isFailed() const override { return failed_.load(); }
    // Every path of the shared process and of processPlugin writes each sample of the frames
    // it leaves (the plug-in's output, the input passed through, or silence).
    bool writesEveryOutputSample() const override { return true; }
    // processPlugin feeds the whole input to the plug-in's ports before it writes the output.
    bool mayProcessInPlace() const override { return true; }
    void prefetchState(unsigned stage) const override;
    void onAudioThreadParked() override;
    void setRequestNotifier(void* context, PluginRequestNotify notify) override;
    std::uint32_t pendingRequests() const override { return core_.pendingRequests(); }
    std::uint32_t serviceNonRealtimeRequests(bool allowRestart) override;

    // The instance, for the editor window code; null when there is none.
    const clap_plugin* clapPlugin() const { return core_.plugin; }
    bool isUnsafe() const { return unsafe_.load(); }
    bool isActivated() const { return activated_.load(); }
    bool isProcessing() const { return processing_.load(); }
    const clap_host* hostRecord() const { return &core_.host; }
    clap::ClapParamBridge& paramBridge() { return bridge_; }

protected:
    bool preparePlugin(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) override;
    void processPlugin(AudioBlock& out, const AudioBlock& in) override;
    void releasePlugin() override;

    void preparePluginOnMainThread(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate);

private:
    void serviceMainThread();
    bool rebuildParams();
    void markFailed();
    void stopProcessingGuarded();
    void passThrough(AudioBlock& out, const AudioBlock& in, std::uint32_t frames) const;
    std::uint64_t layoutHash() const;
    void releaseOnMainThread();

    clap::ClapInstance core_;
    std::string typeId_;
    std::string path_;
    std::string displayName_;
    PluginParam fallbackParam_;
    clap::ClapParamBridge bridge_;
    bool paramListValid_ = false;
    clap::ClapPortLayout layout_;
    clap::ClapPortBuffers buffers_;
    // What the audio thread reads of buffers_ in every block, taken when they are built, so
    // that a block does not walk the port tables (cold by then) to find them.
    float* const* mainInPort_ = nullptr;  // null without input ports
    std::uint32_t mainInPortChannels_ = 0;
    float* const* mainOutPort_ = nullptr;
    const clap_audio_buffer* inList_ = nullptr;
    std::uint32_t inCount_ = 0;
    clap_audio_buffer* outList_ = nullptr;
    std::uint32_t outCount_ = 0;
    // One main port each way, of at most the shared channels and block: the block runs on
    // the thread's shared channels (see port_scratch.h).
    bool sharedPorts_ = false;
    std::uint32_t mainInChannels_ = 0;
    std::uint32_t mainOutChannels_ = 0;
    std::uint32_t channels_ = 2;
    std::uint32_t maxBlock_ = 4096;
    std::uint32_t activeChannels_ = 0;
    std::uint32_t activeMaxBlock_ = 0;
    std::uint32_t activeSampleRate_ = 0;
    std::int64_t steadyTime_ = 0;
    std::atomic<std::uint32_t> latency_{0};
    std::atomic<bool> portsUsable_{false};
    std::atomic<bool> activated_{false};
    std::atomic<bool> processing_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> unsafe_{false};
};

}  // namespace kova
