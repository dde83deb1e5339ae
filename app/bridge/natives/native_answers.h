// How every native function answers the page: {"ok":true[,"data":…]}, {"ok":false,"error":…},
// or an engine reply handed over as the engine gave it.
#pragma once

#include <juce_core/juce_core.h>

#include "kova/web/web_browser_options.h"

using NativeCompletion = kova::ui::NativeFunctionCompletion;

// "data" only when the result is not void.
void completeOk(const NativeCompletion& completion, const juce::var& result = {});
void completeError(const NativeCompletion& completion, const juce::String& message);

// One engine reply as the page's answer: the parsed reply unchanged when it was answered, "invalid
// engine reply" when that text is no JSON, the uncertain-outcome object when the client gave one,
// else "engine unavailable".
void forwardEngineReply(const NativeCompletion& completion, bool answered, const juce::String& replyText);
