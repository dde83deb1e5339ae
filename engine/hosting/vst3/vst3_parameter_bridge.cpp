/*
 * Turns a plug-in's parameters into engine records and keeps the two sides in step. Each entry
 * holds the record's value and the value last exchanged with the plug-in; a difference between
 * them is the only mark of a pending engine write. The pull skips entries with such a difference,
 * and the push hands them over and closes it. Calls into the plug-in's parameter run under a
 * guard, apart from the id lookup, so a fault costs one parameter rather than the whole pass.
 */
#include "engine/hosting/vst3/vst3_parameter_bridge.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "engine/core/graph/prefetch_line.h"
#include "engine/hosting/vst3/vst3_guarded_calls.h"

namespace kova {

namespace {

std::atomic<BridgePullHook> gPullHook{nullptr};

// Values cross threads whole: engine threads write them, the render thread compares them,
// the message thread updates them.
float loadShared(const float& f) {
    // atomic_ref needs a non-const object, hence the cast; nothing is written through it. Relaxed
    // order is enough because the float is the whole message and no other data is published with
    // it.
    return std::atomic_ref<float>(const_cast<float&>(f)).load(std::memory_order_relaxed);
}
void storeShared(float& f, float v) { std::atomic_ref<float>(f).store(v, std::memory_order_relaxed); }

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// The record points into the entry's own strings and label table, so the entry must stay at one
// address and its texts must not change afterwards.
std::unique_ptr<BridgedParameter> makeEntry(juce::AudioProcessorParameter& parameter,
                                            const ParameterInfoSnapshot& info, std::uint32_t index) {
    auto entry = std::make_unique<BridgedParameter>();
    entry->parameter = &parameter;
    if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(&parameter)) {
        entry->id = hosted->getParameterID().toStdString();
    }
    // The number is the plug-in's own index, not the position in entries_: index 3 without id or
    // name becomes "p3" and "Parameter 4".
    if (entry->id.empty()) entry->id = "p" + std::to_string(index);
    entry->name = info.name.toStdString();
    if (entry->name.empty()) entry->name = "Parameter " + std::to_string(index + 1);

    const int texts = info.valueTexts.size();
    // The upper bound keeps the count within the 8-bit enumCount. A list outside these bounds is
    // ignored, and the parameter becomes a toggle or continuous.
    if (texts >= 2 && texts <= 255) {
        entry->stepCount = texts;
        for (const juce::String& t : info.valueTexts) entry->labels.push_back(t.toStdString());
    } else if (info.boolean || info.numSteps == 2) {
        entry->stepCount = 2;
    }
    // Taken only once labels is complete, since growing that vector could move the strings and
    // leave the pointers dangling.
    for (const std::string& l : entry->labels) entry->labelPointers.push_back(l.c_str());

    // A default that is not finite becomes 0, and such a current value falls back to the default,
    // so no NaN enters the record.
    const float def = std::isfinite(info.defaultValue) ? info.defaultValue : 0.0f;
    const float cur = std::isfinite(info.value) ? info.value : def;
    PluginParam& r = entry->record;
    r.id = entry->id.c_str();
    r.name = entry->name.c_str();
    r.unit = ParamUnit::None;
    r.group = "";
    r.advancedOnly = false;
    if (entry->stepCount < 2) {
        r.min = 0.0f;
        r.max = 1.0f;
        r.curve = ParamCurve::Linear;
        r.stepSize = 0.0f;
        r.precision = 3;
        r.shownAs = ParamShownAs::Knob;
        r.defaultValue = clamp01(def);
        r.value = clamp01(cur);
    } else {
        const float top = static_cast<float>(entry->stepCount - 1);
        r.min = 0.0f;
        r.max = top;
        r.curve = ParamCurve::Stepped;
        r.stepSize = 1.0f;
        r.precision = 0;
        r.shownAs = entry->stepCount == 2 ? ParamShownAs::Toggle : ParamShownAs::Select;
        if (!entry->labelPointers.empty()) {
            r.enumLabels = entry->labelPointers.data();
            r.enumCount = static_cast<std::uint8_t>(entry->labelPointers.size());
        }
        // With 5 labels top is 4, so a normalised 0.3 gives 1.2 and rounds to step 1.
        r.defaultValue = std::round(top * clamp01(def));
        r.value = std::round(top * clamp01(cur));
    }
    r.value = std::clamp(r.value, r.min, r.max);
    // Both values start equal, so a fresh entry has nothing to push.
    entry->lastSyncedValue = r.value;
    return entry;
}

}  // namespace

void setBridgePullHookForTesting(BridgePullHook hook) { gPullHook.store(hook); }

void Vst3ParameterBridge::build(juce::AudioPluginInstance& instance) {
    // Destroys the old entries, so record pointers handed out earlier by parameter() are invalid
    // from here on.
    entries_.clear();
    const auto& params = instance.getParameters();
    const int n = params.size();
    if (n < 1) return;
    const auto count = std::min(static_cast<std::uint32_t>(n), kMaxBridged);
    entries_.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        juce::AudioProcessorParameter* p = params[static_cast<int>(i)];
        if (p == nullptr) continue;
        ParameterInfoSnapshot info;
        const bool read = guardedHere([&] {
            injectVst3FaultAt(Vst3CallSite::ParameterSnapshot);
            info.name = p->getName(128);
            info.valueTexts = p->getAllValueStrings();
            info.defaultValue = p->getDefaultValue();
            info.value = p->getValue();
            info.numSteps = p->getNumSteps();
            info.discrete = p->isDiscrete();
            info.boolean = p->isBoolean();
        });
        if (!read) continue;
        entries_.push_back(makeEntry(*p, info, i));
    }
}

const PluginParam* Vst3ParameterBridge::parameter(std::uint32_t index) const {
    if (index < entries_.size() && entries_[index]) return &entries_[index]->record;
    return &fallbackParameter_;
}

PluginParam* Vst3ParameterBridge::parameter(std::uint32_t index) {
    if (index < entries_.size() && entries_[index]) return &entries_[index]->record;
    return &fallbackParameter_;
}

bool Vst3ParameterBridge::hasUnsyncedValue() const noexcept {
    for (const auto& e : entries_) {
        if (loadShared(e->record.value) != loadShared(e->lastSyncedValue)) return true;
    }
    return false;
}

void Vst3ParameterBridge::prefetchSyncState() const noexcept {
    const std::size_t n = std::min<std::size_t>(entries_.size(), kPrefetchedParams);
    for (std::size_t i = 0; i < n; ++i) {
        prefetchLine(&entries_[i]->record.value);
        prefetchLine(&entries_[i]->lastSyncedValue);
    }
}

void Vst3ParameterBridge::prefetchEntryTable() const noexcept {
    const std::size_t n = std::min<std::size_t>(entries_.size(), kPrefetchedParams);
    // With 8-byte pointers a 64-byte line holds 8, so 32 entries take 4 prefetches.
    constexpr std::size_t kPerLine = 64 / sizeof(entries_[0]);
    for (std::size_t i = 0; i < n; i += kPerLine) prefetchLine(entries_.data() + i);
}

// With 3 steps, 0.6 becomes 1.2 and rounds to 1. A NaN passes through the clamps, so the pull
// checks for finite values.
float Vst3ParameterBridge::quantiseNormalised(const BridgedParameter& entry, float normalised) {
    float v = clamp01(normalised);
    if (entry.stepCount >= 2) v = std::round(static_cast<float>(entry.stepCount - 1) * v);
    return std::clamp(v, entry.record.min, entry.record.max);
}

// The inverse: step 1 of 3 gives 0.5. The divisor is at least 1 because only stepped entries
// divide.
float Vst3ParameterBridge::toNormalised(const BridgedParameter& entry, float value) {
    const float v = entry.stepCount >= 2 ? value / static_cast<float>(entry.stepCount - 1) : value;
    return clamp01(v);
}

void Vst3ParameterBridge::pullParameterValues() {
    for (const auto& e : entries_) {
        const float synced = loadShared(e->lastSyncedValue);
        if (loadShared(e->record.value) != synced) continue;  // the engine's change goes first
        float read = 0.0f;
        if (!guardedHere([&] { read = e->parameter->getValue(); })) continue;
        if (!std::isfinite(read)) continue;
        const float value = quantiseNormalised(*e, read);
        if (!std::isfinite(value)) continue;
        if (const BridgePullHook hook = gPullHook.load(std::memory_order_relaxed)) hook(e->record);
        // Only over the value checked above: an engine write in between is kept.
        float expected = synced;
        // If the engine wrote meanwhile, the exchange fails and lastSyncedValue keeps its old
        // value, so the write stays pending for the push. On success the pulled value is stored
        // rather than a fresh read, so a write landing just after it still shows as a difference.
        if (std::atomic_ref<float>(e->record.value).compare_exchange_strong(expected, value)) {
            storeShared(e->lastSyncedValue, value);
        }
    }
}

void Vst3ParameterBridge::pushParameterValues() {
    for (const auto& e : entries_) {
        const float value = loadShared(e->record.value);
        if (value == loadShared(e->lastSyncedValue)) continue;
        // Recorded before the plug-in is called, so an engine write during the call differs from
        // it and goes out with the next push. A call that faults is not repeated for the same
        // value.
        storeShared(e->lastSyncedValue, value);
        const float normalised = toNormalised(*e, value);
        juce::AudioProcessorParameter* p = e->parameter;
        (void)guardedHere([p, normalised] {
            p->setValue(normalised);
            // setValue alone does not tell the parameter's listeners, so they are notified
            // separately.
            p->sendValueChangedMessageToListeners(normalised);
        });
    }
}

}  // namespace kova
