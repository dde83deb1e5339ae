#include "kova/juce8/window_messages.h"

#include <juce_events/juce_events.h>
#include <unistd.h>

#include <cstdint>

#include "kova/platform/windows/windowing.h"

namespace kova::juce8 {

void dispatchWindowMessagesOnMessageThread() {
#if JUCE_LINUX
    // JUCE's event loop lives as long as its message manager, and a new one may have taken the
    // old one's place: the callback is registered afresh each time, never twice.
    if (!juce::MessageManager::getInstanceWithoutCreating()) return;
    const int fd = kova::platform::threadMessageQueueFd();
    juce::LinuxEventLoop::unregisterFdCallback(fd);
    juce::LinuxEventLoop::registerFdCallback(fd, [](int readable) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto n = ::read(readable, &count, sizeof count);
        kova::platform::MSG message{};
        while (kova::platform::PeekMessageW(&message, nullptr, 0, 0, kova::platform::PM_REMOVE)) {
            kova::platform::TranslateMessage(&message);
            kova::platform::DispatchMessageW(&message);
        }
    });
#endif
}

}  // namespace kova::juce8
