// Running the device-node helper of a verified package, and any other child program, bounded in
// time with its output in the setup log; and undoing a failed driver install.
#pragma once

#include <cstdint>
#include <string>

#include "updater/privileged_input/privileged_input.h"

namespace kova::steam_setup {

inline constexpr std::uint32_t kHelperRunLimitMs = 600000;
inline constexpr std::uint32_t kPnputilRunLimitMs = 300000;
inline constexpr std::uint64_t kHelperSizeLimit = 33554432;
inline constexpr char16_t kActivationStateName[] = u".kova-driver-activation-state";
inline constexpr char16_t kRollbackStateName[] = u".kova-driver-rollback-state";

// True when the helper of `folder` was verified, ran to its end and its exit code was read.
bool runDevnode(const std::u16string& folder, const std::u16string& arguments, std::uint32_t& exitCode);
// The drive-letter path that leads to the very file held open; empty with the last error set.
std::u16string resolveLaunchPath(const privileged_input::File& file);
bool runChild(const std::u16string& program, const std::u16string& arguments, std::uint32_t limitMs,
              std::uint32_t& exitCode);
// True only when the previous build was bound again, or the device removed, with exit code 0.
bool rollbackDriver(const std::u16string& stagingRoot, const std::u16string& candidateFolder,
                    std::uint32_t previousBuild, const std::u16string& previousInf);

// The folder text is the start of the path: equal, or followed by "\" (or itself ending in one).
bool pathLiesIn(std::u16string_view path, std::u16string_view folder);

// Called with the path resolveLaunchPath is about to open a second time; tests change it to
// stand for a file that was swapped in between.
extern void (*launchPathReopenObserver)(std::u16string& path);

}  // namespace kova::steam_setup
