// Capturing hosted plug-in and instrument state into their state files: unchanged chunks
// are skipped by digest, oversized chunks are skipped for ten minutes, and an effect whose
// legacy state has not been migrated yet is not written over.
#pragma once

#include <cstdint>
#include <string>

#include "engine/effects/plugin_chain.h"
#include "engine/hosting/hosts/hosted_state_book.h"
#include "engine/hosting/instruments/instrument.h"

namespace kova {

// True when there was nothing to save, the state was saved, or the capture was skipped.
bool saveInstrumentStateFile(HostedStateBook& book, std::uint32_t cable, const std::string& format,
                             const std::string& modulePath, instruments::IInstrument* instrument);

// One effect slot at `position` of the cable's chain. Clears the slot's legacy fields
// (and marks the session dirty) once a current-name file was written for it.
bool saveChainSlotState(HostedStateBook& book, std::uint32_t cable, std::uint32_t position, ChainSlot& slot);

}  // namespace kova
