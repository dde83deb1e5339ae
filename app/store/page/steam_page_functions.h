// The store edition's forms of the page's start-with-Windows, update and install-health
// functions, and the page's Steam status.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

#include "app/bridge/natives/native_answers.h"

namespace kova::steam {

// "\"<steamExe with backslashes>\" -applaunch <appId>", or the quoted program path alone
// when there is no Steam path or application id; " --start-minimized" when minimised.
juce::String steamAutostartCommand(const juce::String& steamExe, std::uint32_t appId, const juce::String& exePath,
                                   bool minimized);

// HKCU Software\Valve\Steam "SteamExe" as stored, when it names an absolute path; else empty.
juce::String readSteamExePath();

void setSteamAutostart(const juce::Array<juce::var>& args, const NativeCompletion& completion);
void getSteamAutostart(const juce::Array<juce::var>& args, const NativeCompletion& completion);
void steamUpdateStatusJson(const juce::Array<juce::var>& args, const NativeCompletion& completion);
void steamInstallHealthJson(const juce::Array<juce::var>& args, const NativeCompletion& completion);

// {"steam","driverSetup","managedBy","runtimeContext"}; an unreachable Steam is tried again
// at most every 10 s.
juce::var steamStatusJson();

}  // namespace kova::steam
