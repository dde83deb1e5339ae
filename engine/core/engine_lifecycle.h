// Engine start and stop: from constructed to running and back. Both run on the one thread
// of the program shell that owns the engine; they never run at the same time.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/engine_impl.h"
#include "kova/platform/base.h"

namespace kova {

inline constexpr std::uint32_t kMappingPasses = 8;

bool startEngine(EngineImpl* impl);
// Switches a mapped cable's application stream on: its rate (0 = none yet, the graph rate
// applies) and channels from the header, as at engine start; counts it as mapped.
// Returns the rate.
std::uint32_t adoptCableStream(EngineImpl& s, std::uint32_t cable, const CableSharedHeader* header);
void stopEngine(EngineImpl* impl);

// The bytes of "engine-fault.json": UTF-8 with a byte-order mark, CR LF line ends.
std::string engineFaultJson(std::uint32_t cablesMapped, std::uint32_t win32Error, std::uint32_t driverVersion);
// "%LOCALAPPDATA%\KOVA\engine-fault.json"; empty without LOCALAPPDATA.
std::u16string engineFaultPath();

// The pause after mapping pass `pass` (0-based): min(50 x 2^pass, 1000) ms.
platform::DWORD mappingRetryDelayMs(std::uint32_t pass);
// Test hook: the mapping passes sleep through this (null = Sleep).
void setMappingSleepForTesting(void (*sleep)(platform::DWORD ms));

}  // namespace kova
