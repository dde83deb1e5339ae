// The parameters of a hosted CLAP effect as the engine's PluginParam records. Lists are
// immutable once published and, like every adapter, retained for the bridge's lifetime, so
// the audio thread reads them without locks. Values and the last value exchanged with the
// plug-in are relaxed atomics: engine threads write values, the audio thread sends them,
// the message thread refreshes both.
#pragma once

#include <clap/events.h>
#include <clap/ext/params.h>
#include <clap/plugin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/effects/plugin_param.h"
#include "engine/core/graph/prefetch_line.h"

namespace kova::clap {

constexpr std::uint32_t kMaxClapParams = 4096;
constexpr std::size_t kMaxRetainedAdapters = 32768;
constexpr std::size_t kMaxRetainedLists = 4096;
constexpr std::uint32_t kClapLabelBudget = 4096;
constexpr std::uint32_t kMaxClapStepLabels = 128;

class ParamAdapter {
public:
    clap_id id = CLAP_INVALID_ID;
    void* cookie = nullptr;
    std::string idText;
    std::string name;
    std::string module;
    std::string valueText;
    std::uint32_t flags = 0;
    std::vector<std::string> labelTexts;
    std::vector<const char*> labelPointers;
    PluginParam param;

    float value() const { return std::atomic_ref<const float>(param.value).load(std::memory_order_relaxed); }
    // Stores the value clamped into the range; non-finite values are ignored.
    void setValue(float v) { param.setClamped(v); }
    // NaN means unset: the value must be sent.
    float lastSent() const { return lastSent_.load(std::memory_order_relaxed); }
    void setLastSent(float v) { lastSent_.store(v, std::memory_order_relaxed); }
    void clearLastSent();
    // Inline: the audio thread asks it of every parameter in every block.
    bool needsSending() const {
        const float sent = lastSent();
        return std::isnan(sent) || sent != value();
    }
    // Asks for the line needsSending reads ahead of the block's other work.
    void prefetchSendState() const {
        prefetchLine(&param.value);
        prefetchLine(&lastSent_);
    }
    // Same description: everything but the cookie and the value.
    bool describesLike(const ParamAdapter& other) const;
    void pointRecordAtTexts();

private:
    std::atomic<float> lastSent_{0.0f};
};

using ClapParamList = std::vector<ParamAdapter*>;

class ClapParamBridge {
public:
    ClapParamBridge();
    ClapParamBridge(const ClapParamBridge&) = delete;
    ClapParamBridge& operator=(const ClapParamBridge&) = delete;

    // Message thread. True when a list was published; in info-rescan mode a changed set of
    // ids fills `structureChanged` and publishes nothing.
    bool rebuildParamList(const clap_plugin* plugin, const clap_plugin_params* params, bool infoRescan,
                 bool* structureChanged = nullptr);
    void refreshParamValues(const clap_plugin* plugin, const clap_plugin_params* params, bool markSent);
    // One event slot per parameter of the current list.
    void sizeEventSlots();

    std::uint32_t size() const { return static_cast<std::uint32_t>(current()->size()); }
    PluginParam* parameter(std::uint32_t index);
    const ClapParamList* current() const { return current_.load(std::memory_order_acquire); }
    std::size_t retainedAdapters() const { return adapters_.size(); }
    std::size_t retainedLists() const { return lists_.size(); }

    // Audio thread: queues every changed value as an event; answers the count queued.
    std::uint32_t queueHostChanges();
    // Render thread: asks for what queueHostChanges reads, ahead of the block's other work
    // (the first parameters only: more lines than that would not be in flight at once).
    void prefetchHostChanges() const {
        const ClapParamList& list = *current();
        const std::size_t n = std::min<std::size_t>(list.size(), kPrefetchedParams);
        for (std::size_t i = 0; i < n; ++i) list[i]->prefetchSendState();
    }
    static constexpr std::size_t kPrefetchedParams = 32;
    // The steps before prefetchHostChanges, one a call, each reading only what the one before
    // asked for: the current list's record, then its first entries.
    void prefetchList() const { prefetchLine(current()); }
    void prefetchListEntries() const {
        const ClapParamList& list = *current();
        const std::size_t n = std::min<std::size_t>(list.size(), kPrefetchedParams);
        constexpr std::size_t kPerLine = 64 / sizeof(ParamAdapter*);
        for (std::size_t i = 0; i < n; i += kPerLine) prefetchLine(list.data() + i);
    }
    std::uint32_t queuedEvents() const { return queued_; }
    void clearQueuedEvents() { queued_ = 0; }
    const clap_input_events* inputEvents() const { return &inputEvents_; }
    const clap_output_events* outputEvents() const { return &outputEvents_; }
    // The plug-in's own change; answers what try_push answers.
    bool acceptPluginEvent(const clap_event_header* event);

private:
    bool publish(std::shared_ptr<const ClapParamList> list);

    std::vector<std::unique_ptr<ParamAdapter>> adapters_;
    std::unordered_map<clap_id, ParamAdapter*> idIndex_;
    std::vector<std::shared_ptr<const ClapParamList>> lists_;
    std::atomic<const ClapParamList*> current_{nullptr};
    std::vector<clap_event_param_value> slots_;
    std::uint32_t queued_ = 0;
    clap_input_events inputEvents_{};
    clap_output_events outputEvents_{};
};

}  // namespace kova::clap
