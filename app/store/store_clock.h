// The clocks the store page functions read: JUCE's millisecond counter and the time of day,
// which a test may replace to step through a retry interval or stay within one second.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace kova::steam {

juce::uint32 storeMillisecondCounter();
juce::int64 storeCurrentTimeMillis();

// Empty functions give JUCE's clocks back.
void setStoreClocksForTests(std::function<juce::uint32()> counter, std::function<juce::int64()> now);

}  // namespace kova::steam
