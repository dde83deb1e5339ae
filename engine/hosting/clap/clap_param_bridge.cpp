/*
 * Mirrors a plug-in's parameters as a list of adapters and carries value changes both ways. A
 * rebuild reads the parameters under guard, makes or reuses adapters and publishes a new list
 * through an atomic pointer, while the bridge keeps the lists and adapters alive. Event slots are
 * sized from the current list, so sizing has to follow a publish before host changes can be queued
 * for a longer list. Queued changes reach the plug-in through the input event callbacks, and the
 * plug-in's own changes come back through try_push. Each adapter's last sent value keeps a change
 * from being echoed to the side it came from.
 */
#include "engine/hosting/clap/clap_param_bridge.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/hosting/clap/clap_guard.h"

namespace kova::clap {

namespace {

// Stands in until the first publish, so the current list pointer is not null on a new bridge.
const ClapParamList kEmptyList;

// Limits a double to the finite float range: 1e300 becomes the largest float, not infinity. NaN
// would pass through, so callers check for finite values first.
float toFloatRange(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    return static_cast<float>(v > kMax ? kMax : (v < -kMax ? -kMax : v));
}

float clampInto(float v, const PluginParam& p) { return v > p.max ? p.max : (v < p.min ? p.min : v); }

struct InfoRead {
    clap_param_info info;
    bool infoOk;
    bool valueOk;
    double value;
};

// get_info followed by get_value, in one guard.
bool readParam(const clap_plugin* plugin, const clap_plugin_params* params, std::uint32_t index, InfoRead& r) {
    r.infoOk = false;
    r.valueOk = false;
    r.value = 0.0;
    InfoRead* out = &r;
    if (!guarded([&] {
            // The record is reused from one parameter to the next; clearing it keeps a field the
            // plug-in leaves unset from showing the previous parameter's data.
            std::memset(&out->info, 0, sizeof out->info);
            out->infoOk = params->get_info != nullptr && params->get_info(plugin, index, &out->info);
            if (out->infoOk && params->get_value != nullptr)
                out->valueOk = params->get_value(plugin, out->info.id, &out->value);
        }))
        return false;
    return r.infoOk;
}

bool valueToText(const clap_plugin* plugin, const clap_plugin_params* params, clap_id id, double value,
                 char (&buffer)[256]) {
    buffer[0] = '\0';
    if (params->value_to_text == nullptr) return false;
    bool answer = false;
    char* text = buffer;
    if (!guarded([&] { answer = params->value_to_text(plugin, id, value, text, 256); })) return false;
    // Ends the text even if the plug-in filled all 256 bytes without a NUL.
    buffer[255] = '\0';
    return answer;
}

bool readCount(const clap_plugin* plugin, const clap_plugin_params* params, std::uint32_t& count) {
    count = 0;
    std::uint32_t n = 0;
    // A missing count function means zero parameters and still succeeds; only a fault gives false.
    if (!guarded([&] { n = params->count != nullptr ? params->count(plugin) : 0; })) return false;
    count = n;
    return true;
}

std::uint32_t inputSize(const clap_input_events* list) {
    return static_cast<const ClapParamBridge*>(list->ctx)->queuedEvents();
}

}  // namespace

// NaN compares unequal to every float, so no current value can pass for the last one sent.
void ParamAdapter::clearLastSent() { lastSent_.store(std::numeric_limits<float>::quiet_NaN(), std::memory_order_relaxed); }

// Decides whether an adapter can be reused on a rebuild. The cookie and the current value are left
// out because the rebuild copies them into the adapter it keeps.
bool ParamAdapter::describesLike(const ParamAdapter& o) const {
    return idText == o.idText && name == o.name && module == o.module && flags == o.flags &&
           valueText == o.valueText && labelTexts == o.labelTexts && param.min == o.param.min &&
           param.max == o.param.max && param.defaultValue == o.param.defaultValue && param.curve == o.param.curve &&
           param.shownAs == o.param.shownAs && param.stepSize == o.param.stepSize;
}

// The record borrows pointers into this adapter's own strings, so this must run after the texts
// are final, and again if one of them changes.
void ParamAdapter::pointRecordAtTexts() {
    param.id = idText.c_str();
    param.name = name.c_str();
    param.group = module.c_str();
    labelPointers.clear();
    for (const std::string& text : labelTexts) labelPointers.push_back(text.c_str());
    param.enumLabels = labelPointers.empty() ? nullptr : labelPointers.data();
    param.enumCount = static_cast<std::uint8_t>(labelPointers.size());
}

ClapParamBridge::ClapParamBridge() {
    current_.store(&kEmptyList, std::memory_order_release);
    // Both event lists carry this object's address as their context, so the bridge must stay at
    // the same address while a plug-in can use them.
    inputEvents_.ctx = this;
    inputEvents_.size = &inputSize;
    inputEvents_.get = [](const clap_input_events* list, std::uint32_t index) -> const clap_event_header* {
        auto* self = static_cast<const ClapParamBridge*>(list->ctx);
        return index < self->queued_ ? &self->slots_[index].header : nullptr;
    };
    outputEvents_.ctx = this;
    outputEvents_.try_push = [](const clap_output_events* list, const clap_event_header* event) {
        return static_cast<ClapParamBridge*>(list->ctx)->acceptPluginEvent(event);
    };
}

PluginParam* ClapParamBridge::parameter(std::uint32_t index) {
    const ClapParamList* list = current();
    return index < list->size() ? &(*list)[index]->param : nullptr;
}

bool ClapParamBridge::publish(std::shared_ptr<const ClapParamList> list) {
    const ClapParamList* raw = list.get();
    // The list is owned before its pointer is made visible, and the release store lets a reader
    // that acquires the pointer see it fully built.
    lists_.push_back(std::move(list));
    current_.store(raw, std::memory_order_release);
    return true;
}

// Reads every parameter into fresh adapters, then decides which old ones can stay, and publishes
// last. A false answer leaves the current list in place; structureChanged tells a changed set of
// ids from a fault or a reached limit. Skipped parameters leave no gap, so an index in the list
// need not be the plug-in's index.
bool ClapParamBridge::rebuildParamList(const clap_plugin* plugin, const clap_plugin_params* params, bool infoRescan,
                              bool* structureChanged) {
    if (structureChanged != nullptr) *structureChanged = false;
    if (params == nullptr) {
        if (lists_.size() >= kMaxRetainedLists) return false;
        return publish(std::make_shared<const ClapParamList>());
    }
    std::uint32_t count = 0;
    if (!readCount(plugin, params, count)) return false;
    if (count > kMaxClapParams) count = kMaxClapParams;

    std::vector<std::unique_ptr<ParamAdapter>> fresh;
    fresh.reserve(count);
    std::unordered_map<clap_id, bool> seen;
    std::uint32_t labelBudget = kClapLabelBudget;
    InfoRead r{};
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!readParam(plugin, params, i, r)) continue;
        const clap_param_info& info = r.info;
        if (info.id == CLAP_INVALID_ID) continue;
        if ((info.flags & (CLAP_PARAM_IS_HIDDEN | CLAP_PARAM_IS_READONLY)) != 0) continue;
        if (!std::isfinite(info.min_value) || !std::isfinite(info.max_value) || !std::isfinite(info.default_value))
            continue;
        if (info.min_value > info.max_value) continue;
        // When an id appears twice, the first usable entry wins.
        if (!seen.emplace(info.id, true).second) continue;
        const float lo = toFloatRange(info.min_value);
        const float hi = toFloatRange(info.max_value);
        if (lo > hi) continue;

        auto a = std::make_unique<ParamAdapter>();
        a->id = info.id;
        a->cookie = info.cookie;
        a->idText = "clap:" + std::to_string(info.id);
        // The length is bounded by the fixed array in clap_param_info, so a name without a NUL is
        // cut at 255 characters.
        a->name.assign(info.name, strnlen(info.name, 255));
        if (a->name.empty()) a->name = a->idText;
        a->module.assign(info.module, strnlen(info.module, 1023));
        a->flags = info.flags;
        PluginParam& p = a->param;
        p.min = lo;
        p.max = hi;
        p.defaultValue = clampInto(static_cast<float>(info.default_value), p);
        p.unit = ParamUnit::None;
        p.precision = 2;
        p.value = p.defaultValue;
        // The cast is tested as well, since a finite double can be too large for a float; such a
        // value falls back to the default.
        const bool valueUsable = r.valueOk && std::isfinite(r.value) && std::isfinite(static_cast<float>(r.value));
        p.setClamped(valueUsable ? static_cast<float>(r.value) : p.defaultValue);

        if ((info.flags & CLAP_PARAM_IS_STEPPED) != 0) {
            p.curve = ParamCurve::Stepped;
            p.stepSize = 1.0f;
            if (info.max_value - info.min_value == 1.0) p.shownAs = ParamShownAs::Toggle;
            // Only whole numbers inside the range get labels: 0.5 to 3.2 gives first 1, last 3 and
            // 3 steps.
            const double first = std::ceil(info.min_value);
            const double last = std::floor(info.max_value);
            const double steps = last - first + 1.0;
            // The label budget is shared by all parameters of one rebuild. A parameter that does
            // not fit goes without labels and uses up none of it.
            if (steps >= 2.0 && steps <= kMaxClapStepLabels && steps <= labelBudget) {
                char text[256];
                bool ok = true;
                for (double v = first; v <= last && ok; v += 1.0) {
                    ok = valueToText(plugin, params, info.id, v, text) && text[0] != '\0';
                    if (ok) a->labelTexts.emplace_back(text);
                }
                // Labels are all or nothing, because one missing text would shift the later labels
                // to the wrong steps.
                if (!ok) {
                    a->labelTexts.clear();
                } else {
                    if (a->labelTexts.size() > 2) p.shownAs = ParamShownAs::Select;
                    labelBudget -= static_cast<std::uint32_t>(a->labelTexts.size());
                }
            }
        }
        char text[256];
        if (valueToText(plugin, params, info.id, static_cast<double>(a->value()), text)) a->valueText = text;
        // This value came from the plug-in or is its default, so it is marked as already sent.
        a->setLastSent(a->value());
        a->pointRecordAtTexts();
        fresh.push_back(std::move(a));
    }

    const ClapParamList* old = current();
    if (infoRescan) {
        bool changed = old == nullptr || old->size() != fresh.size();
        // Ids are compared position by position, so the order 1, 2 becoming 2, 1 counts as a
        // change of structure. The match also lets the code below pair old and new adapters by
        // index.
        for (std::size_t i = 0; !changed && i < fresh.size(); ++i) changed = (*old)[i]->id != fresh[i]->id;
        if (changed) {
            if (structureChanged != nullptr) *structureChanged = true;
            return false;
        }
    }

    std::vector<ParamAdapter*> reuse(fresh.size(), nullptr);
    std::size_t added = 0;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        // An info rescan takes a new adapter for every parameter. Otherwise one with an unchanged
        // description is reused, so pointers to its record stay good.
        if (!infoRescan) {
            const auto found = idIndex_.find(fresh[i]->id);
            if (found != idIndex_.end() && found->second->describesLike(*fresh[i])) {
                reuse[i] = found->second;
                continue;
            }
        }
        ++added;
    }
    // Both limits are checked before anything is changed, so a refusal leaves adapters, index and
    // lists untouched.
    if (adapters_.size() + added > kMaxRetainedAdapters || lists_.size() >= kMaxRetainedLists) return false;

    auto list = std::make_shared<ClapParamList>();
    list->reserve(fresh.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (ParamAdapter* kept = reuse[i]) {
            kept->cookie = fresh[i]->cookie;
            kept->setValue(fresh[i]->value());
            kept->setLastSent(kept->value());
            list->push_back(kept);
            continue;
        }
        ParamAdapter* a = fresh[i].get();
        // The host's value outlives an info rescan, and clearing the last sent value marks it as
        // not yet known to the plug-in.
        if (infoRescan) {
            a->setValue((*old)[i]->value());
            a->clearLastSent();
        }
        // The raw pointer was taken above because this move empties fresh[i]. The index then
        // points at the newest adapter for the id.
        adapters_.push_back(std::move(fresh[i]));
        idIndex_[a->id] = a;
        list->push_back(a);
    }
    return publish(std::move(list));
}

void ClapParamBridge::refreshParamValues(const clap_plugin* plugin, const clap_plugin_params* params, bool markSent) {
    if (params == nullptr) return;
    std::uint32_t count = 0;
    if (!readCount(plugin, params, count)) return;
    if (count > kMaxClapParams) count = kMaxClapParams;
    const ClapParamList* list = current();
    // Values are matched by id, since the list leaves out some parameters and its positions can
    // differ from the plug-in's.
    std::unordered_map<clap_id, ParamAdapter*> byId;
    for (ParamAdapter* a : *list) byId.emplace(a->id, a);
    InfoRead r{};
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!readParam(plugin, params, i, r) || !r.valueOk) continue;
        const auto found = byId.find(r.info.id);
        if (found == byId.end() || !std::isfinite(r.value) || !std::isfinite(static_cast<float>(r.value))) continue;
        found->second->setValue(static_cast<float>(r.value));
        if (markSent) found->second->setLastSent(found->second->value());
    }
}

// Gives one slot to each listed parameter and empties the queue. It may move the storage, so event
// pointers handed out earlier must no longer be in use.
void ClapParamBridge::sizeEventSlots() {
    slots_.assign(current()->size(), clap_event_param_value{});
    queued_ = 0;
}

std::uint32_t ClapParamBridge::queueHostChanges() {
    const ClapParamList* list = current();
    const std::size_t capacity = slots_.size();
    for (ParamAdapter* a : *list) {
        // The slots never grow here. With 2 slots and 3 changed parameters, the third keeps its
        // unsent state for a later call.
        if (queued_ >= capacity) break;
        if (!a->needsSending()) continue;
        // The value is read once, so the event and the last sent value agree even if the parameter
        // changes in between.
        const float v = a->value();
        clap_event_param_value& e = slots_[queued_++];
        e.header.size = sizeof(clap_event_param_value);
        e.header.time = 0;
        e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        e.header.type = CLAP_EVENT_PARAM_VALUE;
        e.header.flags = 0;
        e.param_id = a->id;
        e.cookie = a->cookie;
        // In CLAP, -1 is a wildcard, so the change applies to the whole parameter and not to one
        // note, port, channel or key.
        e.note_id = -1;
        e.port_index = -1;
        e.channel = -1;
        e.key = -1;
        e.value = static_cast<double>(v);
        a->setLastSent(v);
    }
    return queued_;
}

bool ClapParamBridge::acceptPluginEvent(const clap_event_header* event) {
    if (event == nullptr || event->space_id != CLAP_CORE_EVENT_SPACE_ID) return false;
    // Other core events, and value events too short to read, are accepted and dropped. The size
    // check must come before the cast below.
    if (event->type != CLAP_EVENT_PARAM_VALUE || event->size < sizeof(clap_event_param_value)) return true;
    const auto* e = reinterpret_cast<const clap_event_param_value*>(event);
    if (!std::isfinite(e->value)) return false;
    for (ParamAdapter* a : *current()) {
        if (a->id != e->param_id) continue;
        a->setValue(static_cast<float>(e->value));
        // Marked as sent, so the plug-in's own change is not queued back to it.
        a->setLastSent(a->value());
        return true;
    }
    return false;
}

}  // namespace kova::clap
