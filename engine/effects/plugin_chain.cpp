/*
 * Keeps a cable's effects as a list of heap-allocated slots and turns that list into graph nodes,
 * a latency sum and JSON. An effect enters through addPlugin, which settles its instance id before
 * a slot exists. registerNodes then wraps each participating effect in an adapter that borrows it,
 * and stores the node id that graphNodeIds later reads back, so registration comes first. Node
 * registration, the id list and the latency sum share the test takesPartInProcessing. Since nodes
 * hold plain pointers into the slots, a removed slot has to outlive the graph that still refers to
 * it.
 */
#include "engine/effects/plugin_chain.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <new>

#include "engine/core/graph/audio_graph.h"
#include "engine/core/graph/prefetch_line.h"
#include "engine/process/engine_log.h"
#include "engine/process/persistence/json.h"
#include "kova/platform/security/crypto.h"

namespace kova {

namespace {

constexpr std::size_t kMaxInstanceIdLength = 64;
constexpr std::size_t kInstanceIdRandomBytes = 16;
constexpr int kInstanceIdAttempts = 8;

// The null algorithm handle is accepted only together with the system-preferred flag, so the two
// arguments belong together.
bool systemRandomBytes(std::uint8_t* bytes, std::size_t count) {
    return platform::BCryptGenRandom(nullptr, bytes, static_cast<platform::ULONG>(count),
                                     platform::BCRYPT_USE_SYSTEM_PREFERRED_RNG) == platform::STATUS_SUCCESS;
}

// Null selects the system generator. The pointer is atomic, so it can be swapped while another
// thread generates an id.
std::atomic<InstanceIdRandomSource> g_randomSource{nullptr};

// The graph node of a slot: forwards to the effect it points to, owns nothing.
class PluginNodeAdapter final : public AudioNode {
public:
    // Both pointers are borrowed: the effect and the streaming word must outlive the node. A cable
    // number of 32 or more gets an empty mask, because shifting a 32-bit value that far is
    // undefined; such a cable never counts as streaming.
    PluginNodeAdapter(PluginBase* effect, const std::uint32_t* streaming, std::uint32_t cable)
        : effect_(effect), streaming_(streaming), bit_(cable < 32 ? 1u << cable : 0u) {}

    bool prepare(std::uint32_t maxFrames, std::uint32_t channelCount, std::uint32_t rate) override {
        // A rebuild leaves an unchanged effect running: its envelopes, filters, bypass fade and
        // dry path go on, and the rebuild costs nothing for it.
        if (effect_->keepsStateWhenPreparedAlike() && effect_->preparedAlike(maxFrames, channelCount, rate)) return true;
        // Reached when the effect does not keep its state, or when the format or the latency its
        // dry path was sized for has changed.
        return effect_->prepare(maxFrames, channelCount, rate);
    }
    void process(AudioBlock& out, const AudioBlock* inputs, std::uint32_t inputCount) override {
        // Read afresh for each block and set before processing, since the effect decides from it
        // whether an input without frames starts its tail. With cable 3 the mask is 8: a streaming
        // word of 8 means a late block, 0 means the stream has ended.
        effect_->setInputEnded(streaming_ == nullptr || (*streaming_ & bit_) == 0);
        effect_->PluginBase::process(out, inputs, inputCount);
    }
    // The effect stays prepared across rebuilds; the engine releases it when it leaves the
    // graph while disabled.
    void release() override {}
    // As the effect says: a hosted effect writes its whole block (PluginBase::process writes
    // the dry path or the mix over what processPlugin wrote), so its buffer needs no clear.
    bool writesEveryOutputSample() const override { return effect_->writesEveryOutputSample(); }
    bool mayProcessInPlace() const override { return effect_->mayProcessInPlace(); }
    bool holdsTail() const override { return effect_->holdsTail(); }
    // Stage 0 asks for the effect's first lines, so its own stages find them.
    void prefetchState(unsigned stage) const override {
        // The adapter takes stage 0 for itself and shifts the rest down by one, so the graph's
        // stage 1 is the effect's stage 0. The 192 bytes are requested in steps of 64, at offsets
        // 0, 64 and 128.
        if (stage == 0) {
            const auto* effect = reinterpret_cast<const char*>(effect_);
            for (std::size_t line = 0; line < kEffectFirstBytes; line += 64) prefetchLine(effect + line);
            return;
        }
        effect_->prefetchState(stage - 1);
    }
    const char* name() const override { return effect_->name(); }
    std::uint32_t numInputs() const override { return effect_->numInputs(); }
    std::uint32_t numOutputs() const override { return effect_->numOutputs(); }
    void appendResidentRegions(std::vector<ResidentRegion>& regions) const override { (void)regions; }

private:
    static constexpr std::size_t kEffectFirstBytes = 192;
    PluginBase* effect_;
    const std::uint32_t* streaming_;
    std::uint32_t bit_;
};

// Gives the log a printable name for a null effect as well as for a null or empty type id.
const char* typeIdOrQuestion(const PluginBase* plugin) {
    const char* id = plugin != nullptr ? plugin->typeId() : nullptr;
    return id != nullptr && id[0] != '\0' ? id : "?";
}

// The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
void appendUnsigned(std::string& out, std::uint64_t value) {
    char buffer[24];
    const int n = std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(value));
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
}

// The longest result is the smallest 64-bit value, 19 digits and a minus sign, which also fits in
// 24 bytes.
void appendSigned(std::string& out, std::int64_t value) {
    char buffer[24];
    const int n = std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
}

void appendQuoted(std::string& out, const char* s) {
    out.push_back('"');
    escapeJsonString(out, s);
    out.push_back('"');
}

}  // namespace

// The null check comes first because a disabled slot has to ask its effect whether it leaves the
// graph.
bool ChainSlot::takesPartInProcessing() const {
    return plugin != nullptr && (enabled || !plugin->leavesGraphWhenDisabled());
}

// Compares explicit ASCII ranges, so the result does not depend on the locale. Bytes outside ASCII
// are refused, and an accepted id contains nothing that JSON would need to escape.
bool isValidInstanceId(std::string_view id) {
    if (id.empty() || id.size() > kMaxInstanceIdLength) return false;
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

void setInstanceIdRandomSourceForTesting(InstanceIdRandomSource source) { g_randomSource.store(source); }

std::string generatePluginInstanceId() {
    std::uint8_t bytes[kInstanceIdRandomBytes] = {};
    // Loaded once, so the null test and the call see the same pointer even if the source is
    // changed in between.
    const InstanceIdRandomSource source = g_randomSource.load();
    const bool ok = source != nullptr ? source(bytes, sizeof bytes) : systemRandomBytes(bytes, sizeof bytes);
    if (!ok) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    try {
        std::string id = "pi-";
        id.reserve(3 + 2 * kInstanceIdRandomBytes);
        // The high half of each byte is written first: 0x3A becomes "3a". With the prefix the id
        // is 3 + 32 = 35 characters, within the limit of 64.
        for (const std::uint8_t b : bytes) {
            id.push_back(kHex[b >> 4]);
            id.push_back(kHex[b & 0x0F]);
        }
        return id;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// Uniqueness is checked within this chain only. An empty result makes addPlugin refuse the effect.
std::string PluginChain::resolveInstanceId(const std::string& requested) const {
    auto used = [this](std::string_view id) {
        for (const auto& slot : slots) {
            if (slot->instanceId == id) return true;
        }
        return false;
    };
    if (!requested.empty()) {
        // A request is never replaced by a generated id.
        return isValidInstanceId(requested) && !used(requested) ? requested : std::string();
    }
    // A failed generator returns an empty id, which does not pass validation and uses up an
    // attempt. The bound ends the search when the source keeps failing or keeps repeating an id
    // already in use.
    for (int attempt = 0; attempt < kInstanceIdAttempts; ++attempt) {
        std::string id = generatePluginInstanceId();
        if (isValidInstanceId(id) && !used(id)) return id;
    }
    return {};
}

std::uint32_t PluginChain::addPlugin(std::unique_ptr<PluginBase> plugin, std::uint32_t position,
                                     const std::string& requestedInstanceId) {
    // The effect is held by value, so each early return here destroys it. The checks run before
    // anything in the chain changes, so a refusal leaves the list and the id counter as they were.
    if (!plugin) return 0;
    if (slots.size() >= kMaxSlots) return 0;
    std::string instanceId = resolveInstanceId(requestedInstanceId);
    if (instanceId.empty()) return 0;

    auto slot = std::make_unique<ChainSlot>();
    slot->slotId = nextSlotId;
    slot->instanceId = std::move(instanceId);
    slot->plugin = std::move(plugin);
    slot->enabled = true;
    // Brings the flag in line with enabled, whatever the effect carried when it arrived.
    slot->plugin->bypassed.store(false, std::memory_order_relaxed);
    // Slot id and type id are read now because the slot pointer is null once it has been moved
    // into the list.
    const std::uint32_t slotId = slot->slotId;
    const char* typeId = typeIdOrQuestion(slot->plugin.get());

    // A position past the end appends: with 3 slots, position 10 becomes 3.
    const std::size_t at = std::min<std::size_t>(position, slots.size());
    slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(at), std::move(slot));
    // Advanced only after the insert succeeded, so a throwing insert uses up no number. Counting
    // starts at 1, which leaves 0 free to mean refusal.
    ++nextSlotId;
    logWide(u"[PluginChain] Cable %u: added %hs at position %u (id=%u)\n", cable, typeId,
            static_cast<unsigned>(at), slotId);
    return slotId;
}

std::uint32_t PluginChain::appendPlugin(std::unique_ptr<PluginBase> plugin, const std::string& requestedInstanceId) {
    return addPlugin(std::move(plugin), static_cast<std::uint32_t>(std::min<std::size_t>(slots.size(), UINT32_MAX)),
                     requestedInstanceId);
}

ChainSlot* PluginChain::findSlot(std::uint32_t slotId) {
    for (auto& slot : slots) {
        if (slot->slotId == slotId) return slot.get();
    }
    return nullptr;
}

ChainSlot* PluginChain::findSlotByInstanceId(std::string_view instanceId) {
    for (auto& slot : slots) {
        if (slot->instanceId == instanceId) return slot.get();
    }
    return nullptr;
}

std::ptrdiff_t PluginChain::slotPosition(std::uint32_t slotId) const {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i]->slotId == slotId) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

// Slot numbers start at 1 in each chain, so a number alone can match an unrelated slot. Requiring
// the instance id as well turns such a stale or misdirected request into null.
ChainSlot* findChainSlot(PluginChain* chain, std::uint32_t slotId, std::string_view instanceId) {
    if (chain == nullptr || !isValidInstanceId(instanceId)) return nullptr;
    ChainSlot* slot = chain->findSlot(slotId);
    if (slot == nullptr || slot->instanceId != instanceId) return nullptr;
    return slot;
}

void PluginChain::registerNodes(AudioGraph& graph, const std::uint32_t* streaming) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        ChainSlot& slot = *slots[i];
        if (!slot.takesPartInProcessing()) continue;
        // Cable 2, position 3 gives (2 + 10) x 100 + 3 = 1203. Each cable has a block of 100
        // numbers, matching the 100 slots addPlugin allows, so positions 0 to 99 do not run into
        // the next cable. The position counts slots that are skipped too, so ids may have gaps,
        // and they change when the order does.
        slot.graphNodeId = (cable + 10u) * 100u + static_cast<std::uint32_t>(i);
        graph.addNode(slot.graphNodeId, std::make_unique<PluginNodeAdapter>(slot.plugin.get(), streaming, cable));
    }
}

// Returns the ids stored by the last registerNodes, in chain order. Call it before slots are
// added, moved, enabled or disabled again; a slot that was never registered would contribute 0.
std::vector<std::uint32_t> PluginChain::graphNodeIds() const {
    std::vector<std::uint32_t> ids;
    for (const auto& slot : slots) {
        if (slot->takesPartInProcessing()) ids.push_back(slot->graphNodeId);
    }
    return ids;
}

bool PluginChain::computeTotalLatency(std::uint32_t& out) const {
    std::uint32_t sum = 0;
    for (const auto& slot : slots) {
        // A failed effect adds nothing to the sum, and its reported latency is not checked either.
        if (!slot->plugin || slot->plugin->isFailed() || !slot->takesPartInProcessing()) continue;
        const std::int32_t latency = slot->plugin->latencySamples();
        // The negative test has to precede the casts, which would turn -1 into a huge number. Both
        // terms are at most 96000 when added, so the sum cannot wrap. Two effects of 48000 are
        // accepted; one more sample makes the total invalid.
        if (latency < 0 || static_cast<std::uint32_t>(latency) > kMaxTotalLatency ||
            sum + static_cast<std::uint32_t>(latency) > kMaxTotalLatency) {
            out = 0;
            return false;
        }
        sum += static_cast<std::uint32_t>(latency);
    }
    out = sum;
    return true;
}

// A valid total is at most 96000, so it fits the signed type and cannot be confused with -1.
std::int32_t PluginChain::totalLatency() const {
    std::uint32_t total = 0;
    return computeTotalLatency(total) ? static_cast<std::int32_t>(total) : -1;
}

void escapeJsonString(std::string& out, const char* s) {
    if (s == nullptr) return;
    appendJsonStringBody(out, s);
}

std::string PluginChain::toJson() const {
    std::string out = "{\"cable\":";
    appendUnsigned(out, cable);
    std::uint32_t total = 0;
    // An invalid total is flagged instead of given as a number, and a total of 0 is left out, so a
    // reader takes a missing value as no latency.
    if (!computeTotalLatency(total)) {
        out += ",\"latencyInvalid\":true";
    } else if (total > 0) {
        out += ",\"totalLatency\":";
        appendUnsigned(out, total);
    }
    out += ",\"slots\":[";
    bool firstSlot = true;
    for (const auto& slotPtr : slots) {
        const ChainSlot& slot = *slotPtr;
        if (!firstSlot) out.push_back(',');
        firstSlot = false;
        out += "{\"slotId\":";
        appendUnsigned(out, slot.slotId);
        out += ",\"instanceId\":";
        appendQuoted(out, slot.instanceId.c_str());
        out += ",\"typeId\":";
        appendQuoted(out, slot.plugin ? slot.plugin->typeId() : "");
        out += slot.enabled ? ",\"enabled\":true" : ",\"enabled\":false";
        if (slot.plugin) {
            const PluginBase& plugin = *slot.plugin;
            if (plugin.isFailed()) out += ",\"failed\":true";
            const std::uint32_t degrade = plugin.degradeKind();
            if (degrade != 0) {
                out += ",\"degraded\":true,\"degradeKind\":";
                appendUnsigned(out, degrade);
            }
            // Written for disabled and failed effects too, and with its sign, so the slot figures
            // need not add up to totalLatency and a negative one stays visible.
            const std::int32_t latency = plugin.latencySamples();
            if (latency != 0) {
                out += ",\"latency\":";
                appendSigned(out, latency);
            }
            out += ",\"params\":{";
            bool firstParam = true;
            const std::uint32_t count = plugin.numParameters();
            for (std::uint32_t i = 0; i < count; ++i) {
                const PluginParam* param = plugin.parameter(i);
                // Null records are skipped, which is why the comma depends on a flag and not on
                // the index.
                if (param == nullptr) continue;
                if (!firstParam) out.push_back(',');
                firstParam = false;
                appendQuoted(out, param->id);
                out.push_back(':');
                // JSON has no notation for NaN or infinity, so such a value is written as 0.0000.
                const float v = std::isfinite(param->value) ? param->value : 0.0f;
                char buffer[64];
                const int n = std::snprintf(buffer, sizeof buffer, "%.4f", static_cast<double>(v));
                if (n > 0) out.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
            }
            out.push_back('}');
        }
        out.push_back('}');
    }
    out += "]}";
    return out;
}

void PluginChain::eraseSlot(std::size_t position) {
    if (position < slots.size()) slots.erase(slots.begin() + static_cast<std::ptrdiff_t>(position));
}

// The slot keeps the ids it came with and nextSlotId does not move. The position refers to the
// list as it stands now: after A is taken out of A, B, C, inserting it at 1 gives B, A, C.
void PluginChain::insertSlot(std::size_t position, std::unique_ptr<ChainSlot> slot) {
    const std::size_t at = std::min(position, slots.size());
    slots.insert(slots.begin() + static_cast<std::ptrdiff_t>(at), std::move(slot));
}

std::unique_ptr<ChainSlot> PluginChain::removeSlot(std::uint32_t slotId) {
    const std::ptrdiff_t position = slotPosition(slotId);
    if (position < 0) return nullptr;
    // Moved out before the erase, which then destroys only an empty pointer. The effect stays
    // alive for the log line and for the caller.
    std::unique_ptr<ChainSlot> slot = std::move(slots[static_cast<std::size_t>(position)]);
    slots.erase(slots.begin() + position);
    logWide(u"[PluginChain] Cable %u: removed slot id=%u (%hs)\n", cable, slot->slotId,
            typeIdOrQuestion(slot->plugin.get()));
    return slot;
}

// Lets a caller carry on with its cleanup when an effect's release throws; the exception itself is
// dropped and only the result tells of it.
bool releasePluginNoThrow(PluginBase& plugin) {
    try {
        plugin.release();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace kova
