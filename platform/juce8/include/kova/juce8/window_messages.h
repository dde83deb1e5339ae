// On Windows JUCE's message loop dispatches the messages of every window of the message
// thread, and runs its low-level hooks. Here the layer keeps them in the thread's own queue:
// this lets JUCE's event loop read that queue, so window messages and hook calls arrive on
// the JUCE message thread. Call it on the message thread, after JUCE's
// message manager exists; calling it again is harmless.
#pragma once

namespace kova::juce8 {

void dispatchWindowMessagesOnMessageThread();

}  // namespace kova::juce8
