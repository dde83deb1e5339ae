// Engine start and stop: from constructed to running and back. Both run on the one thread
// of the program shell that owns the engine; they never run at the same time.
#pragma once

#include <cstdint>
#include <string>

#include "engine/core/engine_impl.h"
#include "kova/platform/base.h"

namespace kova {

inline constexpr std::uint32_t kMappingPasses = 8;

bool startEngine(Engine::Impl* impl);
void stopEngine(Engine::Impl* impl);

// Takes the application stream of a mapped cable with a valid header: marked mapped, its
// rate and channels from the header (rate 0 until a stream overrides the format).
void adoptCableStream(Engine::Impl& s, std::uint32_t cable, const CableSharedHeader& header);

// The bytes of "engine-fault.json": UTF-8 with a byte-order mark, CR LF line ends.
std::string engineFaultJson(std::uint32_t cablesMapped, std::uint32_t win32Error, std::uint32_t driverVersion);
// "%LOCALAPPDATA%\KOVA\engine-fault.json"; empty without LOCALAPPDATA.
std::u16string engineFaultPath();

// The pause after mapping pass `pass` (0-based): min(50 x 2^pass, 1000) ms.
platform::DWORD mappingRetryDelayMs(std::uint32_t pass);
// Test hook: the mapping passes sleep through this (null = Sleep).
void setMappingSleepForTesting(void (*sleep)(platform::DWORD ms));

}  // namespace kova
