// Stopping this installation's application and engines: found by the exact path of their
// image, the engine asked through its stop event, what is left terminated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kova/platform/base.h"

namespace kova::steam_setup {

inline constexpr std::uint32_t kAppExitWaitMs = 15000;
inline constexpr std::uint32_t kEngineStopWaitMs = 30000;
inline constexpr std::uint32_t kAfterTerminationWaitMs = 2000;
inline constexpr std::uint32_t kEngineStoppedPauseMs = 2000;
inline constexpr std::uint32_t kPollMs = 250;
inline constexpr std::uint32_t kTerminationExitCode = 1067;
inline constexpr char16_t kEngineStopEvent[] = u"Local\\KovaAudioEngineStop";

std::vector<std::uint32_t> findProcessesByImagePath(const std::u16string& imagePath);
// The processes of any of the images, from one listing.
std::vector<std::uint32_t> findProcessesByImagePaths(const std::vector<std::u16string>& imagePaths);
bool queryProcessImagePath(platform::HANDLE process, std::u16string& path);
bool waitForProcessesToExit(const std::u16string& imagePath, std::uint32_t timeoutMs);
void terminateProcessesByPath(const std::u16string& imagePath);
// True when no process of that image runs any more.
bool signalEngineStop(const std::u16string& engineImagePath);
bool stopAppAndEngine(const std::u16string& installDir, const std::u16string& engineFolder);

}  // namespace kova::steam_setup
