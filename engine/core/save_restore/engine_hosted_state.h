// The engine's saves of hosted plug-in state: per cable under the engine lock, through the
// capture of hosted state, for the state worker and for the final saves at stop.
#pragma once

#include <cstdint>

#include "engine/core/engine.h"
#include "engine/core/engine_impl.h"
#include "engine/process/hosted_state/hosted_state_worker.h"

namespace kova {

// True when the cable is not a usable MIDI channel or its instrument was saved or skipped.
bool saveChannelInstrumentState(Engine::Impl* impl, std::uint32_t cable);
// Every slot of the cable's chain; true when all succeeded or there is no chain.
bool saveChainStates(Engine::Impl* impl, std::uint32_t cable);
// All ten cables, logging a save that throws and going on with the next.
bool saveAllInstrumentStates(Engine::Impl* impl);
bool saveAllChainStates(Engine::Impl* impl);

// What the state worker saves through; the manifest save is the engine's session save.
class EngineStateSaver final : public HostedStateSaver {
public:
    explicit EngineStateSaver(Engine::Impl* impl) : impl_(impl) {}
    bool saveChannelInstrumentState(std::uint32_t cable) override;
    bool saveChainStates(std::uint32_t cable) override;
    bool saveSessionManifest() override;

private:
    Engine::Impl* impl_;
};

}  // namespace kova
