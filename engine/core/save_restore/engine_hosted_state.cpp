/*
 * Saves the state of hosted instruments and effect chains, one cable at a time, while holding the
 * recursive engine mutex. The functions for all cables run the single-cable ones through a shared
 * loop that turns an exception into a logged failure. EngineStateSaver forwards to the same free
 * functions, so both routes follow the same locking and skipping rules.
 */
#include "engine/core/save_restore/engine_hosted_state.h"

#include <mutex>

#include "engine/core/save_restore/session_state.h"
#include "engine/hosting/hosts/hosted_state_capture.h"
#include "engine/process/engine_log.h"

namespace kova {

bool saveChannelInstrumentState(Engine::Impl* impl, std::uint32_t cable) {
    if (impl == nullptr || cable >= kCables) return false;
    // The mutex must be recursive: the topology restore calls this while it already holds the
    // lock.
    std::lock_guard<std::recursive_mutex> lock(impl->engineMutex);
    if (impl->cableKind[cable].load(std::memory_order_acquire) != CableKind::MidiChannel ||
        !impl->instrumentNode[cable]) {
        return true;
    }
    return saveInstrumentStateFile(impl->hostedState, cable, impl->liveInstrumentFormat[cable],
                                   impl->liveInstrumentPath[cable], impl->instrumentNode[cable]->instrument.get());
}

bool saveChainStates(Engine::Impl* impl, std::uint32_t cable) {
    if (impl == nullptr || cable >= kCables) return false;
    std::lock_guard<std::recursive_mutex> lock(impl->engineMutex);
    PluginChain* chain = impl->chains[cable].get();
    if (chain == nullptr) return true;
    bool ok = true;
    // Empty slots are skipped but still counted, so with slots {A, empty, B} the states are saved
    // under positions 0 and 2.
    for (std::size_t position = 0; position < chain->slots.size(); ++position) {
        if (!chain->slots[position]) continue;
        // The save stands to the left of &&, so it runs even after an earlier slot has failed.
        ok = saveChainSlotState(impl->hostedState, cable, static_cast<std::uint32_t>(position),
                                *chain->slots[position]) && ok;
    }
    return ok;
}

namespace {

// Every cable in turn; a save that throws is logged and counts as failed.
template <typename Save, typename OnThrow>
bool saveEveryCable(Engine::Impl* impl, Save&& save, OnThrow&& onThrow) {
    bool ok = true;
    for (std::uint32_t cable = 0; cable < kCables; ++cable) {
        try {
            // As above, the call comes first so that one failed cable does not stop the saves of
            // the rest.
            ok = save(impl, cable) && ok;
        } catch (...) {
            onThrow(cable);
            ok = false;
        }
    }
    return ok;
}

}  // namespace

bool saveAllInstrumentStates(Engine::Impl* impl) {
    return saveEveryCable(impl, saveChannelInstrumentState, [](std::uint32_t cable) {
        logNarrow("[Engine] Instrument-state save threw (cable %u); continuing\n", cable);
    });
}

bool saveAllChainStates(Engine::Impl* impl) {
    return saveEveryCable(impl, saveChainStates, [](std::uint32_t cable) {
        logNarrow("[Engine] Plugin-chain state save threw (cable %u); continuing\n", cable);
    });
}

bool EngineStateSaver::saveChannelInstrumentState(std::uint32_t cable) {
    // The kova:: qualifier is needed: inside the class the plain name finds this member, which
    // takes no impl.
    return kova::saveChannelInstrumentState(impl_, cable);
}

bool EngineStateSaver::saveChainStates(std::uint32_t cable) { return kova::saveChainStates(impl_, cable); }

bool EngineStateSaver::saveSessionManifest() { return kova::saveSessionManifest(impl_); }

}  // namespace kova
