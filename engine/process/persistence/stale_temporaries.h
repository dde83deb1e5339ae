// Temporaries that writeFileAtomically and the hosted-state backup name beside a target
// ("<target>.tmp.<pid>.<thread>.<counter>") and that a killed engine left behind. Nothing
// else ever removes them, so each start sweeps the engine's own data folders once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kova {

// The file name a temporary was made for: `name` less its ".tmp.<d>.<d>.<d>" suffix (all three
// decimal), or empty when `name` has no such suffix.
std::u16string_view atomicTemporaryTarget(std::u16string_view name);

// Whether the engine writes a file of this name in its data folder ("KOVA" under the local
// application data) or in that folder's "instr_state".
bool isOwnedDataFileName(std::u16string_view name);
bool isOwnedHostedStateFileName(std::u16string_view name);

// How one writer names its temporaries: the listing pattern that finds them and the target a
// name is a temporary of (empty when it is none).
struct TemporaryNaming {
    const char16_t* pattern;
    std::u16string_view (*targetOf)(std::u16string_view);
};

// Removes from `folder` the regular files (never links) whose names are temporaries of a
// name `owns` accepts and that were last written before `runStart` (a FILETIME value). A
// folder that is a link, or missing, is left alone. Returns how many were removed.
std::size_t removeStaleTemporariesIn(const std::u16string& folder, const TemporaryNaming& naming,
                                     bool (*owns)(std::u16string_view), std::uint64_t runStart);
// The same for writeFileAtomically's temporaries.
std::size_t removeStaleTemporariesIn(const std::u16string& folder, bool (*owns)(std::u16string_view),
                                     std::uint64_t runStart);

// This run's start as a FILETIME value: the time of the first call in the process (the
// program's entry makes it first).
std::uint64_t runStartTime();

// Both data folders under %LOCALAPPDATA%; logs one line with the count.
std::size_t removeStaleTemporaries(std::uint64_t runStart);

}  // namespace kova
