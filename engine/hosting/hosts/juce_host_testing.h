// Start-failure seams of the message thread host, for tests only.
#pragma once

namespace kova::juce_host_testing {

enum class StartFault { None, ThreadCreation, Initialisation };
// The next start fails in the given way (a thread that cannot be created, or JUCE's
// initialisation throwing on the message thread).
void failNextStart(StartFault fault);

}  // namespace kova::juce_host_testing
