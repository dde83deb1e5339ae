// The state of the store edition's driver installation as the page sees it: the store
// setup's registry values and the shipped driver release file, with the launcher's own state.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>

namespace kova::steam {

struct SteamDriverStatus {
    std::uint32_t installedBuild = 0;
    std::uint32_t pendingBuild = 0;
    std::string lastError;
    std::uint32_t expectedBuild = 0;
    std::string installedEngineVersion;
    std::string expectedEngineVersion;
};

// "a.b.c.d": four parts of 1 to 4 digits, a from 1 to 4293, the others 0 to 99 →
// ((a·100 + b)·100 + c)·100 + d; anything else 0.
std::uint32_t parseDriverBuildNumber(const std::string& text);
// A signed decimal from the text's start (leading blanks and a sign allowed, stopping at the
// first other character); 1 to 4294967295 is the answer, anything else 0.
std::uint32_t parseSteamBuildText(const std::u16string& text);
// The named value of HKLM "Software\KOVA\Steam" through parseSteamBuildText; 0 when missing.
std::uint32_t readSteamBuildValue(const char16_t* name);
// The release file's bytes: a JSON object with "schema" "com.kova.driver.release" and an
// object "inf" → parseDriverBuildNumber of the text of "inf"."version"; else 0.
std::uint32_t driverBuildOfReleaseText(const juce::String& text);
// "driver\kova_driver_release.json" in `programFolder` (a host folder); 0 when it is not a
// file of at most 1048576 bytes, or its text gives 0.
std::uint32_t readDriverReleaseManifest(const juce::File& programFolder);
// Only a to z and "_", at most 64; only the digits and ".", at most 32.
std::string keptErrorWord(const std::u16string& text);
std::string keptEngineVersion(const std::u16string& text);

SteamDriverStatus readSteamDriverRegistry(const juce::File& programFolder);
// {"needed","running"[,"lastOutcome"],"installedBuild","pendingBuild","expectedBuild",
//  "installedEngineVersion","expectedEngineVersion"[,"lastError"]} with the launcher's state.
juce::var steamDriverStatusJson(const SteamDriverStatus& status);
// The same with the running flag and last outcome given.
juce::var steamDriverStatusJson(const SteamDriverStatus& status, bool running, const std::string& lastOutcome);

}  // namespace kova::steam
