// The page's two clipboard natives, answered in the bridge's shape: {"ok":true,"data":...},
// {"ok":true} or {"ok":false,"error":...}.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace kova::shell {

inline constexpr int kMaxClipboardReadChars = 1048576;

void readClipboardText(const juce::Array<juce::var>& args, std::function<void(juce::var)> completion);
void writeClipboardText(const juce::Array<juce::var>& args, std::function<void(juce::var)> completion);

}  // namespace kova::shell
