// Where hosted plug-in state files live and what they are called: content-addressed names
// (tagged SHA-256), the older FNV-based names still read for migration, and the digest that
// lets a capture skip rewriting an unchanged chunk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/process/persistence/sha256_chunks.h"

namespace kova {

// %LOCALAPPDATA%\KOVA\instr_state, both folders created on every call; empty without the variable.
std::u16string hostedStateDirectory();
std::u16string hostedStatePath(const std::u16string& fileName);
// The same path in a folder `hostedStateDirectory` already gave: none when either is empty.
std::u16string hostedStatePathIn(const std::u16string& folder, const std::u16string& fileName);

std::u16string instrumentStateFileName(std::uint32_t cable, std::string_view identity, std::string_view pluginPath);
std::u16string instrumentStatePath(std::uint32_t cable, std::string_view identity, std::string_view pluginPath);
std::u16string legacyInstrumentStateFileName(std::uint32_t cable, std::string_view identity,
                                             std::string_view pluginPath);
std::u16string legacyInstrumentStatePath(std::uint32_t cable, std::string_view identity, std::string_view pluginPath);
std::u16string chainStateFileName(std::uint32_t cable, std::string_view instanceId, std::string_view pluginIdentity);
std::u16string legacyChainStateFileName(std::uint32_t cable, std::string_view instanceId,
                                        std::string_view pluginIdentity);
// "<folder>\chain<cable>_pos<position>_<fnv of type id>.bin", the oldest effect naming.
std::u16string legacyChainPositionStatePath(std::uint32_t cable, std::uint32_t position, std::string_view typeId);

bool hashStateBlob(std::string_view chunk, Sha256Digest& digest);

}  // namespace kova
