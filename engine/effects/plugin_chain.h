// A cable's ordered effect chain: owns its slots and their effects, hands out slot and
// instance ids, tells the graph which effects take part, sums their latency and writes the
// chain-state JSON. Changed only inside graph mutations (render thread parked) or before
// a graph exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/effects/plugin_base.h"

namespace kova {

class AudioGraph;

struct ChainSlot {
    std::uint32_t graphNodeId = 0;  // set by registerNodes
    std::uint32_t slotId = 0;       // never reused within the chain
    std::string instanceId;         // stable, 1-64 characters
    // Set when the slot came from an older saved session whose effect state still has to
    // be migrated; while the version is non-zero and not migrated, the state is not saved.
    std::uint32_t legacyStateSourceVersion = 0;
    std::uint32_t legacyStatePosition = 0;
    std::string legacyStateIdentity;
    bool legacyStateMigrated = false;
    std::unique_ptr<PluginBase> plugin;
    bool enabled = true;  // mirrored into plugin->bypassed (= !enabled)

    // Enabled, or an effect that stays in the graph while disabled (it then runs its
    // latency-aligned bypass path).
    bool takesPartInProcessing() const;
};

class PluginChain {
public:
    static constexpr std::size_t kMaxSlots = 100;
    static constexpr std::uint32_t kMaxTotalLatency = 96000;  // two seconds at 48 kHz

    explicit PluginChain(std::uint32_t cableIndex) : cable(cableIndex) {}
    PluginChain(const PluginChain&) = delete;
    PluginChain& operator=(const PluginChain&) = delete;

    // The id a new slot will carry: a valid, unused request as is, a generated id for an
    // empty request; empty when none is acceptable.
    std::string resolveInstanceId(const std::string& requested) const;
    // Inserts at min(position, slot count); answers the slot id, 0 when refused. The chain
    // always takes the effect and destroys it on refusal.
    std::uint32_t addPlugin(std::unique_ptr<PluginBase> plugin, std::uint32_t position,
                            const std::string& requestedInstanceId);
    std::uint32_t appendPlugin(std::unique_ptr<PluginBase> plugin, const std::string& requestedInstanceId);

    ChainSlot* findSlot(std::uint32_t slotId);
    ChainSlot* findSlotByInstanceId(std::string_view instanceId);
    // Position of the slot in the chain, or -1.
    std::ptrdiff_t slotPosition(std::uint32_t slotId) const;

    // One graph node per slot that takes part, under (cable + 10) x 100 + position. The
    // graph builder connects graphNodeIds() in series.
    // `streaming` (bit per cable, may be null): while this cable's bit is set, an input that
    // brings no frames is a stream short of a block, not its end.
    void registerNodes(AudioGraph& graph, const std::uint32_t* streaming = nullptr);
    std::vector<std::uint32_t> graphNodeIds() const;

    // Latency in samples of the slots that take part; false (out 0) when an effect reports
    // a negative latency, one above 96000, or the sum passes 96000.
    bool computeTotalLatency(std::uint32_t& out) const;
    // The same, or -1 when not valid.
    std::int32_t totalLatency() const;

    std::string toJson() const;

    // Plain list operations; erasing destroys the slot unless it was moved out first.
    void eraseSlot(std::size_t position);
    void insertSlot(std::size_t position, std::unique_ptr<ChainSlot> slot);
    // Takes the slot out of the list (logging the removal) and hands it to the caller, so it
    // can be destroyed after the graph mutation; null when no slot has that id.
    std::unique_ptr<ChainSlot> removeSlot(std::uint32_t slotId);

    std::uint32_t cable;
    std::vector<std::unique_ptr<ChainSlot>> slots;
    std::uint32_t nextSlotId = 1;
};

// 1 to 64 characters from A-Z, a-z, 0-9, "-" and "_".
bool isValidInstanceId(std::string_view id);
// "pi-" and 32 lower-case hexadecimal digits of 16 bytes from the system's preferred random
// generator; empty when the generator fails or the text cannot be built.
std::string generatePluginInstanceId();
// The slot both ids name, or null (also for a null chain or an invalid instance id).
ChainSlot* findChainSlot(PluginChain* chain, std::uint32_t slotId, std::string_view instanceId);
// Appends `s` escaped for a JSON string body; nothing for null or empty.
void escapeJsonString(std::string& out, const char* s);
// Calls release inside a catch-all; true when it did not throw.
bool releasePluginNoThrow(PluginBase& plugin);

// Test seam: the source of instance-id bytes (null restores the system generator).
using InstanceIdRandomSource = bool (*)(std::uint8_t* bytes, std::size_t count);
void setInstanceIdRandomSourceForTesting(InstanceIdRandomSource source);

}  // namespace kova
