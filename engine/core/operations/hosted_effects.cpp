// Effects entering a cable's chain: the chain itself, built-in effects prepared for the
// running graph, and the two phases of a hosted effect load (create and prepare without
// the engine lock, then one graph mutation that appends it).
#include <mutex>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/core/save_restore/load_format.h"
#include "engine/hosting/hosts/juce_host.h"
#include "engine/hosting/scan/quarantine.h"
#include "engine/process/engine_log.h"
#include "engine/process/plugin_paths.h"

namespace kova {

namespace {

constexpr std::uint32_t kPrepareBlockFrames = 4096;

// T is deduced from the failure value, so one helper serves both returns here: nullptr converts to
// an empty unique_ptr and 0u to a slot id of 0. A null error pointer means the caller does not
// want the text.
template <typename T>
T failWith(std::string* error, const char* text, T result) {
    if (error != nullptr) *error = text;
    return result;
}

}  // namespace

// Creates the chain on first use and returns a bare pointer that outlives the lock taken here; the
// Impl keeps ownership. Null means no Impl or a cable index out of range.
PluginChain* Engine::chainForCable(unsigned cable) {
    if (impl_ == nullptr || cable >= kCables) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(impl_->engineMutex);
    if (!impl_->chains[cable]) impl_->chains[cable] = std::make_unique<PluginChain>(cable);
    return impl_->chains[cable].get();
}

void Engine::preparePluginForGraph(PluginBase& plugin) {
    const char* format = plugin.format();
    // A non-empty format marks a hosted effect, which prepareExternalPlugin has already prepared;
    // only effects with a null or empty format go on.
    if (format != nullptr && format[0] != '\0') return;
    if (impl_ == nullptr) return;
    Impl& s = *impl_;
    std::lock_guard<std::recursive_mutex> lock(s.engineMutex);
    const std::uint32_t rate = s.graphRate.load();
    const std::uint32_t channels = s.graphChannels.load();
    // Without a ready graph there is no rate or channel count to prepare for, so the effect stays
    // unprepared.
    if (!s.graphReady.load() || rate == 0 || channels == 0) return;
    (void)plugin.prepare(kPrepareBlockFrames, channels, rate);
}

// Takes no engine lock itself, so a slow module load does not hold up graph mutations. The caller
// owns the result until it passes it to commitExternalPlugin.
std::unique_ptr<PluginBase> Engine::prepareExternalPlugin(const std::string& format, const std::string& modulePath,
                                                          const std::string& classUid, std::string* error) {
    if (!pluginPathMatchesFormat(format, modulePath)) return failWith(error, "invalid hosted plugin path", nullptr);
    if (isPluginQuarantined(modulePath)) {
        return failWith(error, "plugin is blacklisted after crashing discovery", nullptr);
    }
    const LoadFormat target = impl_ != nullptr ? hostedLoadFormat(*impl_, false) : LoadFormat{};
    std::string reason;
    std::unique_ptr<PluginBase> plugin =
        format == "vst3"
            ? JuceHost::instance().instantiateVst3(modulePath, classUid, target.sampleRate,
                                                   static_cast<int>(kPrepareBlockFrames), &reason)
            : createClapEffect(modulePath, classUid, &reason);
    if (!plugin) {
        if (error != nullptr) *error = reason;
        return nullptr;
    }
    // An effect can report success from prepare and still be marked failed, so both are checked
    // before it may reach a chain.
    if (!plugin->prepare(kPrepareBlockFrames, target.channels, target.sampleRate) || plugin->isFailed()) {
        plugin.reset();
        return failWith(error, "plugin failed to prepare", nullptr);
    }
    return plugin;
}

std::uint32_t Engine::commitExternalPlugin(unsigned cable, std::unique_ptr<PluginBase> plugin, std::string* error,
                                           GraphMutationOutcome* outcome, const std::string& requestedInstanceId) {
    // Set first so that the early returns below also report that nothing was committed.
    if (outcome != nullptr) *outcome = GraphMutationOutcome::NotCommitted;
    if (!plugin) return failWith(error, "no plugin instance", 0u);
    if (impl_ == nullptr || cable >= kCables) return failWith(error, "invalid cable index", 0u);
    PluginChain* chain = chainForCable(cable);
    if (chain == nullptr) return failWith(error, "no plugin chain for cable", 0u);

    std::uint32_t slotId = 0;
    // The lambda holds plugin by reference, so ownership moves only if the mutation runs. The
    // append position is read inside it, when no other mutation can change the chain: with 3
    // slots, the effect goes in at index 3.
    const GraphMutationOutcome result = applyCableMutation(cable, [&] {
        // The chain takes the effect whatever it answers, and destroys it on refusal.
        slotId = chain->addPlugin(std::move(plugin), static_cast<std::uint32_t>(chain->slots.size()),
                                  requestedInstanceId);
    });
    if (outcome != nullptr) *outcome = result;
    // Not appended (park refused): destroyed here, after the lock.
    plugin.reset();
    // A return of 0 does not prove the chain is unchanged. If addPlugin gave slot 7 and the graph
    // build then failed, the caller gets 0 although the effect sits in the chain; outcome tells
    // the two apart.
    switch (result) {
        case GraphMutationOutcome::NotCommitted:
            return failWith(error, "audio lifecycle park failed; plugin was not committed", 0u);
        case GraphMutationOutcome::CommittedGraphFailed:
            return failWith(error, "plugin commit entered, but graph publication failed; reconciliation required", 0u);
        case GraphMutationOutcome::Committed:
            break;
    }
    // Here the graph was committed but the chain refused the effect, so outcome still reads
    // Committed.
    if (slotId == 0) return failWith(error, "failed to append plugin to chain", 0u);
    return slotId;
}

// Releases the prepared state of disabled effects while leaving them in their slots. It holds the
// engine lock but does not park the render thread.
bool Engine::suspendDisabledPlugins(unsigned cable) {
    if (impl_ == nullptr || cable >= kCables) return false;
    std::lock_guard<std::recursive_mutex> lock(impl_->engineMutex);
    // Read directly rather than through chainForCable, so a cable without a chain does not gain
    // one; having nothing to suspend counts as success.
    PluginChain* chain = impl_->chains[cable].get();
    if (chain == nullptr) return true;
    bool ok = true;
    for (const auto& slot : chain->slots) {
        if (!slot || slot->enabled || !slot->plugin) continue;
        PluginBase& plugin = *slot->plugin;
        // An effect that stays in the graph while disabled must keep its prepared state, so it is
        // skipped.
        if (!plugin.prepared.load() || !plugin.leavesGraphWhenDisabled()) continue;
        // One failed release does not stop the loop: the remaining effects are still released and
        // the result becomes false.
        if (!releasePluginNoThrow(plugin)) {
            ok = false;
            logNarrow("[PluginChain] Cable %u: disabled plugin %hs faulted during suspend\n", chain->cable,
                      plugin.typeId());
        }
    }
    return ok;
}

}  // namespace kova
